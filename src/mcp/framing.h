// Reading and writing MCP messages: one JSON text per line, or a "Content-Length:" header block
// followed by a body of exactly that many bytes. Replies follow the framing of their request.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace tamrel {

// Largest framed body and largest message line accepted (inclusive; a line may carry one more
// byte, its trailing carriage return).
inline constexpr std::uint64_t kMcpMaxFramedBytes = 16777216;

// Framing of the request being handled on this thread; replies written meanwhile use it.
bool current_request_framed();
void set_current_request_framed(bool framed);

std::string clean_mcp_input_text(std::string text);

// The value of a Content-Length header line, or none for any other line; throws on overflow.
std::optional<std::uint64_t> parse_mcp_content_length(std::string_view line);

// False at the end of input (also for a body cut short); throws on an oversized length or line.
// A refused line is never held beyond the limit.
bool read_mcp_message(std::istream& in, std::string& text, bool& framed);

// "Content-Length: N\r\n\r\n" followed by the text.
std::string frame_mcp_message(std::string_view text);

// Writes to standard output in the current request's framing and flushes; one reply at a time.
void write_mcp_frame(std::string_view text);
// Where replies go instead of std::cout (null: std::cout again). The server names standard
// output's own buffer, which a tool command's redirection of std::cout does not move.
void set_mcp_output(std::streambuf* output);

}  // namespace tamrel
