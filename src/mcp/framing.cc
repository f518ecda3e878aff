#include "mcp/framing.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "foundation/text.h"

namespace tamrel {
namespace {

thread_local bool t_current_request_framed = false;

constexpr std::string_view kContentLength = "content-length:";

[[noreturn]] void throw_line_too_long() {
  throw std::runtime_error("MCP message line exceeds supported limit: " +
                           std::to_string(kMcpMaxFramedBytes));
}

// std::getline with the framed-body cap: the line is read in chunks and refused as soon as it
// passes the cap (one trailing carriage return aside), so no more than that is ever held.
bool read_capped_line(std::istream& in, std::string& line) {
  constexpr std::size_t kMaxLine = static_cast<std::size_t>(kMcpMaxFramedBytes) + 1;
  char chunk[8192];
  line.clear();
  bool extracted = false;
  while (true) {
    in.get(chunk, sizeof chunk, '\n');
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count > 0) {
      extracted = true;
      if (line.size() + count > kMaxLine) throw_line_too_long();
      if (line.size() + count > line.capacity()) {
        // The string would round any growth to twice its capacity, so past half the cap it
        // takes the cap at once.
        std::size_t grown = std::max(line.size() + count, 2 * line.capacity());
        if (grown > kMaxLine / 2) grown = kMaxLine;
        line.reserve(grown);
      }
      line.append(chunk, count);
    }
    if (in.eof()) break;
    if (in.fail()) in.clear();  // nothing before the line feed
    if (in.peek() == '\n') {
      in.ignore();
      extracted = true;
      break;
    }
  }
  if (line.size() == kMaxLine && line.back() != '\r') throw_line_too_long();
  return extracted;
}

bool read_clean_line(std::istream& in, std::string& line) {
  if (!read_capped_line(in, line)) return false;
  line = clean_mcp_input_text(std::move(line));
  return true;
}

}  // namespace

bool current_request_framed() {
  return t_current_request_framed;
}
void set_current_request_framed(bool framed) {
  t_current_request_framed = framed;
}

std::string clean_mcp_input_text(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (text.size() >= 2 && text.compare(0, 2, "\xFF\xFE") == 0) text.erase(0, 2);
  if (text.size() >= 2 && text.compare(0, 2, "\xFE\xFF") == 0) text.erase(0, 2);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<std::uint64_t> parse_mcp_content_length(std::string_view line) {
  if (line.size() < kContentLength.size()) return std::nullopt;
  if (to_lower_ascii(std::string(line.substr(0, kContentLength.size()))) != kContentLength)
    return std::nullopt;
  const std::string digits = trim_ascii(std::string(line.substr(kContentLength.size())));
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) throw std::runtime_error("MCP Content-Length overflow");
    value = value * 10 + digit;
  }
  return value;
}

bool read_mcp_message(std::istream& in, std::string& text, bool& framed) {
  text.clear();
  framed = false;
  // The first line is read straight into `text`: a message line is never copied.
  do {
    if (!read_clean_line(in, text)) return false;
  } while (is_blank(text));

  std::optional<std::uint64_t> length = parse_mcp_content_length(text);
  if (!length) return true;
  framed = true;
  std::string line;
  while (read_clean_line(in, line) && !line.empty()) {
    if (auto next = parse_mcp_content_length(line)) length = next;
  }
  if (*length > kMcpMaxFramedBytes) {
    throw std::runtime_error("MCP Content-Length exceeds supported limit: " +
                             std::to_string(*length));
  }
  std::string body(static_cast<size_t>(*length), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  const bool complete = static_cast<std::uint64_t>(in.gcount()) == *length;
  body.resize(static_cast<size_t>(in.gcount()));
  text = clean_mcp_input_text(std::move(body));
  return complete;
}

namespace {

std::string frame_header(std::size_t bytes) {
  return "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
}

// Replies of two threads never interleave.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::streambuf* g_output = nullptr;  // under output_mutex()

}  // namespace

std::string frame_mcp_message(std::string_view text) {
  std::string framed = frame_header(text.size());
  framed += text;
  return framed;
}

void set_mcp_output(std::streambuf* output) {
  const std::lock_guard lock(output_mutex());
  g_output = output;
}

void write_mcp_frame(std::string_view text) {
  // The header or the line feed goes beside the text into the stream's buffer, not into a copy
  // of it: a tools list is 6 KiB.
  const bool framed = current_request_framed();
  const std::string header = framed ? frame_header(text.size()) : std::string();
  const std::string_view after = framed ? "" : "\n";
  const std::lock_guard lock(output_mutex());
  std::streambuf* out = g_output != nullptr ? g_output : std::cout.rdbuf();
  for (const std::string_view part : {std::string_view(header), text, after}) {
    out->sputn(part.data(), static_cast<std::streamsize>(part.size()));
  }
  out->pubsync();
}

}  // namespace tamrel
