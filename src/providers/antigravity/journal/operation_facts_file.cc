/*
 * Reads, checks and appends a journal of JSON lines, and names and takes the cross-process lock
 * that guards it. Reading loads the whole file and passes it line by line to one checker, which
 * expects the sequence numbers 1, 2, 3 and so on; the first bad line empties the journal and sets
 * its error. Writing is split into steps for the caller to chain: validate the fact, format it
 * with its number, append the text. Neither the reader nor the append takes the lock, so the
 * caller must hold it from the read that yields the next number until the append returns, or two
 * writers could pick the same number.
 */
#include "providers/antigravity/journal/operation_facts_file.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/locks.h"

namespace tamrel {

namespace {

constexpr const char* kLockNamePrefix = "Local\\Tamrel-AntigravityCLI-Facts-";

// The constant false lets a caller report and return in one statement; with a null `error` the
// message is dropped.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Spaces inside a name pass; an empty name or whitespace at either end does not.
bool exact_name(const std::string& name) {
  return !name.empty() && trim_ascii(name) == name;
}

// Digits come out lowest first and are inserted at the front: 0x1f yields "f", then "1f". The
// do-while makes zero print as "0" instead of an empty string.
std::string lower_hex(std::uint64_t value) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string line_error(const char* message, std::size_t line) {
  return message + std::to_string(line);
}

// Checks one line and adds its fact; returns the problem, empty when accepted.
std::string read_fact_line(const std::string& line, std::size_t line_number,
                           OperationJournal& journal) {
  if (trim_ascii(line).empty())
    return line_error("operation facts journal contains an empty record at line ", line_number);

  // Every key of the line at any depth shares one set, so a repeated key
  // anywhere marks the line.
  std::set<std::string> keys;
  // The parsed object keeps one value per key, so a repeat can be seen only while parsing. It is
  // noted here rather than ending the parse, so malformed JSON later in the line still takes
  // precedence in the error.
  bool duplicate = false;
  // The parser callback needs the library's own parse, so the depth guard is applied by hand.
  if (json_nesting_depth(line, kMaxJsonDepth) > static_cast<std::size_t>(kMaxJsonDepth))
    return line_error("operation facts journal contains malformed JSON at line ", line_number);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        line, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::key &&
              !keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
          }
          // Returning false would make the parser discard the element.
          return true;
        });
  } catch (const nlohmann::json::exception&) {
    // Text after the JSON value also lands here, because the parse must consume the whole line.
    // The "\r" of a CRLF line is JSON whitespace and passes.
    return line_error("operation facts journal contains malformed JSON at line ", line_number);
  }
  // Comes before the object check, so [{"x":1,"x":2}] is reported as duplicate fields.
  if (duplicate)
    return line_error("operation facts journal contains duplicate fields at line ", line_number);
  if (!value.is_object())
    return line_error("operation facts journal record is not an object at line ", line_number);

  const auto sequence = value.find("sequence");
  const auto fact = value.find("fact");
  if (sequence == value.end() || fact == value.end() || !fact->is_string()) {
    return line_error("operation facts journal record is missing sequence or fact at line ",
                      line_number);
  }
  // Only a non-negative integer as written counts; everything else reads as 0.
  const std::uint64_t written = sequence->is_number_unsigned() ? sequence->get<std::uint64_t>() : 0;
  // Each accepted line adds one fact, so line n must carry sequence n: after two facts only 3
  // fits. The 0 that stands for 1.0, "1", true or -1 can't match, as the expected number is at
  // least 1.
  if (written != journal.facts.size() + 1) {
    return line_error("operation facts journal sequence is invalid at line ", line_number);
  }

  OperationFact parsed;
  parsed.sequence = written;
  parsed.fact = fact->get<std::string>();
  if (!exact_name(parsed.fact))
    return line_error("operation facts journal fact is invalid at line ", line_number);
  // Numbers, null, arrays and nested objects are refused as field values. Strings are stored
  // untrimmed, and emplace can't meet an existing name because duplicates were refused above.
  for (const auto& [name, member] : value.items()) {
    if (name == "sequence" || name == "fact") continue;
    if (!exact_name(name) || !member.is_string()) {
      return line_error("operation facts journal field is invalid at line ", line_number);
    }
    parsed.fields.emplace(name, member.get<std::string>());
  }
  // Added after the last check, so a refused line leaves the journal as it was.
  journal.facts.push_back(std::move(parsed));
  return {};
}

}  // namespace

// Works on bytes, so a two-byte UTF-8 letter becomes "--". Separators and dots are replaced too,
// which keeps the result a single path component: "../x" gives "---x". The mapping can't be
// reversed, since "x:y" and "x/y" both give "x-y".
std::string operation_directory_name(const std::string& operation_id) {
  std::string name = operation_id;
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '-';
  }
  name = trim_ascii(name);
  return name.empty() ? "operation" : name;
}

std::filesystem::path antigravity_cli_operation_directory(const std::string& operation_id) {
  return resolve_state_root() / "operations" / "antigravity_cli" /
         operation_directory_name(operation_id);
}

// Resolves symbolic links for the part of the path that exists, then folds ASCII case, so folders
// whose names differ only in case share a key. A step that fails falls back to the form before it,
// so a key comes back even for a path that can't be resolved.
std::string operation_path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // A successful call clears `ec`, so a failure of absolute() above is not mistaken for one here.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute;
  std::string key = canonical.lexically_normal().string();
  // A trailing "." or separator names the same folder.
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return to_lower_ascii(key);
}

// Hashing keeps the name short, at most 16 digits after the prefix however long the key is. Two
// keys with the same hash would share one lock.
std::string antigravity_cli_lock_name(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + lower_hex(fnv1a64(key));
}

std::string operation_facts_lock_name(const std::filesystem::path& operation_directory) {
  return antigravity_cli_lock_name(kLockNamePrefix, operation_path_key(operation_directory));
}

// A failed wait is reported in the returned object, so the caller must test `owned` before
// touching what the lock guards.
OperationFactsLock acquire_antigravity_cli_lock(const std::string& name,
                                                std::chrono::milliseconds timeout,
                                                std::string_view subject) {
  OperationFactsLock lock;
  platform::SysError failure;
  lock.mutex =
      platform::NamedMutex::acquire(name, std::chrono::steady_clock::now() + timeout, &failure);
  lock.owned = lock.mutex.held();
  if (lock.owned) return lock;
  if (failure.kind == platform::ErrorKind::timed_out) {
    lock.error =
        std::string(subject) + " timed out after " + std::to_string(timeout.count()) + " ms";
  } else {
    lock.error = platform::format_system_error("taking " + std::string(subject), failure.code);
  }
  return lock;
}

// The lock lasts as long as the returned object, so keep it in a variable for the whole read and
// append.
OperationFactsLock lock_operation_facts(const std::filesystem::path& operation_directory,
                                        std::chrono::milliseconds timeout) {
  return acquire_antigravity_cli_lock(operation_facts_lock_name(operation_directory), timeout,
                                      "Antigravity CLI facts lock");
}

OperationJournal read_operation_journal_unlocked(const std::filesystem::path& facts_path) {
  OperationJournal journal;
  std::ifstream in(facts_path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that does not exist yet is a valid empty journal. If the existence check itself
    // fails, absence is unproven and the result is an error.
    if (!std::filesystem::exists(facts_path, ec) && !ec) return journal;
    journal.error = "could not read operation facts: " + facts_path.string();
    return journal;
  }
  std::string text;
  // The iterators read straight from the stream buffer, where a read error can surface as an
  // exception instead of a stream state. Setting badbit sends both kinds to the same check below.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    in.setstate(std::ios::badbit);
  }
  if (in.bad()) {
    journal.error = "could not read operation facts: " + facts_path.string();
    return journal;
  }
  if (text.empty()) return journal;
  // A last line without its line feed may be a partly written record, so the whole journal is
  // refused even if that line parses.
  if (text.back() != '\n') {
    journal.error = "operation facts journal ends with an incomplete record";
    return journal;
  }
  std::size_t start = 0;
  std::size_t line_number = 1;
  while (start < text.size()) {
    // The text ends in a line feed, so the search finds one on each pass, and `start` equals the
    // text size after the last line.
    const std::size_t end = text.find('\n', start);
    std::string problem = read_fact_line(text.substr(start, end - start), line_number, journal);
    if (!problem.empty()) {
      // Facts from earlier good lines go too, so a journal with an error carries no partial list.
      journal.facts.clear();
      journal.error = std::move(problem);
      return journal;
    }
    start = end + 1;
    ++line_number;
  }
  return journal;
}

bool append_operation_facts_text(const std::filesystem::path& facts_path, const std::string& text,
                                 std::string* error) {
  // Leaves the file untouched, and protects back() below, which is undefined on an empty view.
  if (text.empty()) return true;
  // The platform append adds the final line feed and writes everything in one call.
  std::string_view lines(text);
  // Removes one line feed at most, so "a\nb\n" is passed on as "a\nb" and still ends up as two
  // lines.
  if (lines.back() == '\n') lines.remove_suffix(1);
  const platform::SysError failure =
      platform::append_line(facts_path, lines, {.write_through = true});
  if (failure)
    return fail(error, "could not append operation facts: " + platform::errno_text(failure.code));
  return true;
}

// Applies the reader's rules for names before anything is written; values are not checked. Fields
// are visited in caller order and the first broken rule is the one reported.
bool validate_operation_fact(const std::string& fact, const FactFields& fields,
                             std::string* error) {
  if (!exact_name(fact)) return fail(error, "operation fact must be a non-empty exact name");
  std::set<std::string> seen;
  for (const auto& [name, value] : fields) {
    if (!exact_name(name))
      return fail(error, "operation fact field names must be non-empty and exact");
    // Either name would repeat a key that the formatted line already has, and the reader refuses
    // such a line.
    if (name == "sequence" || name == "fact")
      return fail(error, "operation fact fields may not replace sequence or fact");
    if (!seen.insert(name).second)
      return fail(error, "operation fact contains a duplicate field: " + name);
  }
  return true;
}

// An empty result means two things: `error` is set on a conflict but left untouched when the fact
// is absent, so pass in an empty string to tell them apart. Sequence numbers are not compared.
std::optional<OperationFact> find_unique_operation_fact(const OperationJournal& journal,
                                                        const std::string& fact,
                                                        std::string* error) {
  const OperationFact* first = nullptr;
  for (const OperationFact& candidate : journal.facts) {
    if (candidate.fact != fact) continue;
    if (!first) {
      first = &candidate;
    } else if (candidate.fields != first->fields) {
      fail(error, "operation facts journal contains conflicting " + fact + " facts");
      return std::nullopt;
    }
  }
  if (!first) return std::nullopt;
  return *first;
}

std::optional<OperationFact> find_persisted_request(const OperationJournal& journal,
                                                    std::string* error) {
  // A local string keeps old text in the caller's `error` from passing for a conflict, and works
  // when `error` is null.
  std::string conflict;
  std::optional<OperationFact> request =
      find_unique_operation_fact(journal, "request_persisted", &conflict);
  if (!conflict.empty()) {
    fail(error, conflict);
  } else if (!request) {
    fail(error, "Antigravity CLI operation has no persisted request");
  }
  return request;
}

// An absent field and a field stored as "" look the same to the caller.
std::string operation_fact_field(const OperationFact& fact, const std::string& name) {
  const auto found = fact.fields.find(name);
  return found == fact.fields.end() ? std::string() : found->second;
}

// Searches the pairs before they become a journal line, where a name may still repeat; the first
// match wins.
std::string trimmed_fact_field(const FactFields& fields, const std::string& name) {
  for (const auto& [field, value] : fields) {
    if (field == name) return trim_ascii(value);
  }
  return {};
}

// Validates nothing, so unsuitable names must be refused beforehand. Fields keep the caller's
// order. Escaping turns a line feed inside a value into \n, which keeps the record on one physical
// line; the real line feed at the end is what the reader requires.
std::string format_operation_fact_line(std::uint64_t sequence, const std::string& fact,
                                       const FactFields& fields) {
  std::string line =
      "{\"sequence\":" + std::to_string(sequence) + ",\"fact\":\"" + json_escape(fact) + "\"";
  for (const auto& [name, value] : fields) {
    line += ",\"" + json_escape(name) + "\":\"" + json_escape(value) + "\"";
  }
  line += "}\n";
  return line;
}

}  // namespace tamrel
