#include "mcp/framing.h"

#include <gtest/gtest.h>

#include <array>
#include <istream>
#include <sstream>
#include <streambuf>

namespace tamrel {
namespace {

// A stream of `length` bytes of 'a' and then `tail`, made up as it is read: the test itself
// holds none of it, so what the reader keeps is all the memory a long line costs.
class LongLineBuffer : public std::streambuf {
 public:
  LongLineBuffer(std::size_t length, std::string tail) : left_(length), tail_(std::move(tail)) {
    chunk_.fill('a');
  }

 protected:
  int_type underflow() override {
    if (left_ > 0) {
      const std::size_t n = std::min(left_, chunk_.size());
      left_ -= n;
      setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
      return traits_type::to_int_type(chunk_[0]);
    }
    if (!tail_sent_ && !tail_.empty()) {
      tail_sent_ = true;
      setg(tail_.data(), tail_.data(), tail_.data() + tail_.size());
      return traits_type::to_int_type(tail_[0]);
    }
    return traits_type::eof();
  }

 private:
  std::size_t left_;
  std::string tail_;
  bool tail_sent_ = false;
  std::array<char, 65536> chunk_{};
};

constexpr std::size_t kCap = static_cast<std::size_t>(kMcpMaxFramedBytes);

TEST(McpFraming, LinesPastTheCapAreRefusedWithoutBeingHeld) {
  for (std::size_t length : {kCap + 2, std::size_t{17} << 20, std::size_t{100} << 20}) {
    LongLineBuffer buffer(length, "\n{\"id\":1}\n");
    std::istream in(&buffer);
    std::string text;
    bool framed = true;
    try {
      read_mcp_message(in, text, framed);
      ADD_FAILURE() << "a line of " << length << " bytes was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "MCP message line exceeds supported limit: 16777216");
    }
    // The line was read into `text` and never grew past the cap and its carriage return.
    EXPECT_LE(text.capacity(), kCap + 1) << length;
    EXPECT_LE(text.size(), kCap + 1) << length;
  }
}

TEST(McpFraming, LinesAtTheCapAreRead) {
  for (const std::string end : {"\n", "\r\n"}) {
    LongLineBuffer buffer(kCap, end + "{\"id\":1}\n");
    std::istream in(&buffer);
    std::string text;
    bool framed = true;
    ASSERT_TRUE(read_mcp_message(in, text, framed)) << end.size();
    EXPECT_FALSE(framed);
    EXPECT_EQ(text.size(), kCap);
    ASSERT_TRUE(read_mcp_message(in, text, framed));
    EXPECT_EQ(text, "{\"id\":1}");
  }
  // The last line needs no line feed.
  LongLineBuffer buffer(kCap, "");
  std::istream in(&buffer);
  std::string text;
  bool framed = true;
  ASSERT_TRUE(read_mcp_message(in, text, framed));
  EXPECT_EQ(text.size(), kCap);
  EXPECT_FALSE(read_mcp_message(in, text, framed));
}

TEST(McpFraming, LineReadingMatchesGetline) {
  std::istringstream in("\n\r\n  \n{\"a\":1}\r\n{\"b\":2}");
  std::string text;
  bool framed = false;
  ASSERT_TRUE(read_mcp_message(in, text, framed));
  EXPECT_EQ(text, "{\"a\":1}");
  ASSERT_TRUE(read_mcp_message(in, text, framed));
  EXPECT_EQ(text, "{\"b\":2}");
  EXPECT_FALSE(read_mcp_message(in, text, framed));

  // A header line is capped too.
  std::istringstream framed_in("Content-Length: 2\r\nX-Long: " + std::string(kCap, 'x') +
                               "\r\n\r\n{}");
  EXPECT_THROW(read_mcp_message(framed_in, text, framed), std::runtime_error);
}

}  // namespace
}  // namespace tamrel
