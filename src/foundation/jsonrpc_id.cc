/*
 * Writes a request id back as JSON text and recovers the digits of an integer that the parser
 * could only hold as a float. An id that is not a float is dumped directly; for a float the source
 * text is parsed a second time by a SAX handler that tracks depth and batch position and keeps the
 * raw text of each float id. That text is used only when it is plain digits, so 1e3 still comes
 * out as the dump, 1000.0.
 */
#include "foundation/jsonrpc_id.h"

#include <algorithm>
#include <map>

#include "foundation/json_text.h"

namespace tamrel {
namespace {

using nlohmann::json;

// Collects the written text of each top-level request's "id" when it is a number the parser
// turned into a float (integers too wide for 64 bits among them).
class IdLexemes : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::size_t, std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& lexeme) override {
    // Must run before value(), which clears the key flag and may advance the index.
    if (at_id()) found[index_] = lexeme;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return close();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) batch_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return close();
  }
  bool key(string_t& name) override {
    key_is_id_ = depth_ == request_depth() && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t request_depth() const { return batch_ ? 2 : 1; }
  // In {"id":[1.5]} the flag is still set at 1.5, but the depth is 2, not 1.
  bool at_id() const { return key_is_id_ && depth_ == request_depth(); }
  bool value() {
    key_is_id_ = false;
    // In [{"id":1},7,{"id":2}] the first closing brace moves the index to 1 and the 7 moves it to
    // 2.
    if (batch_ && depth_ == 1) ++index_;
    return true;
  }
  // A container that ends is a value of the level around it.
  bool close() { return depth_ == 0 ? true : value(); }

  std::size_t depth_ = 0;
  std::size_t index_ = 0;
  bool batch_ = false;
  bool key_is_id_ = false;
};

bool is_integer_lexeme(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string jsonrpc_exact_id_json(const json* id, std::string_view text, std::size_t batch_index) {
  if (!id) return "null";
  if (!id->is_number_float()) return id->dump();
  // Text nested too deeply is not parsed again, so such an id keeps its float form.
  if (json_nesting_depth(text, kMaxJsonDepth) > static_cast<std::size_t>(kMaxJsonDepth)) {
    return id->dump();
  }
  IdLexemes lexemes;
  json::sax_parse(text, &lexemes, nlohmann::json::input_format_t::json, /*strict=*/true);
  auto found = lexemes.found.find(batch_index);
  if (found != lexemes.found.end() && is_integer_lexeme(found->second)) return found->second;
  return id->dump();
}

}  // namespace tamrel
