/* The reference for the MCP server's start: a C program that reads newline-delimited JSON-RPC
 * requests and gives each a fixed answer (a tools list for tools/list, an empty result for
 * anything else), with no state, no log and no second thread. */
#include <stdio.h>
#include <string.h>

static const char kToolsList[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"tamrel_version\","
    "\"description\":\"The version of tamrel.\",\"inputSchema\":{\"type\":\"object\","
    "\"properties\":{}}}]}}\n";
static const char kEmpty[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";

int main(void) {
  char line[65536];
  while (fgets(line, sizeof line, stdin)) {
    fputs(strstr(line, "\"tools/list\"") ? kToolsList : kEmpty, stdout);
    fflush(stdout);
  }
  return 0;
}
