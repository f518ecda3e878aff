/* The reference for the MCP server's start: a C program that reads newline-delimited JSON-RPC
 * requests and gives each a fixed answer (the initialize result for initialize, a tools list for
 * tools/list, an empty result for anything else, nothing for a notification), with the request's
 * id copied in and no state, no log and no second thread. */
#include <stdio.h>
#include <string.h>

static const char kInitialize[] =
    "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"tools\":{}},"
    "\"serverInfo\":{\"name\":\"fixed\",\"version\":\"1.0.0\"}}";
static const char kToolsList[] =
    "{\"tools\":[{\"name\":\"tamrel_version\",\"description\":\"The version of tamrel.\","
    "\"inputSchema\":{\"type\":\"object\",\"properties\":{}}}]}";

/* The request's id as it stands (a number or a string without escapes); "null" when none. */
static void copy_id(const char* line, char* id, size_t size) {
  const char* at = strstr(line, "\"id\":");
  size_t n = 0;
  if (at != NULL) {
    at += 5;
    while (*at == ' ') ++at;
    const int quoted = *at == '"';
    if (quoted) id[n++] = *at++;
    while (*at != '\0' && n + 2 < size &&
           (quoted ? *at != '"' : (*at != ',' && *at != '}' && *at != ' '))) {
      id[n++] = *at++;
    }
    if (quoted) id[n++] = '"';
  }
  if (n == 0) {
    strcpy(id, "null");
    return;
  }
  id[n] = '\0';
}

int main(void) {
  char line[65536];
  char id[256];
  while (fgets(line, sizeof line, stdin)) {
    if (strstr(line, "\"id\"") == NULL) continue; /* a notification */
    copy_id(line, id, sizeof id);
    const char* result = strstr(line, "\"tools/list\"")   ? kToolsList
                         : strstr(line, "\"initialize\"") ? kInitialize
                                                          : "{}";
    printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}\n", id, result);
    fflush(stdout);
  }
  return 0;
}
