#include "mcp/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "mcp/server_log.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(McpServer, StateThatCannotBePreparedEndsTheServerSilently) {
  TempDir dir;
  testing::write_file(dir / "blocked", "");  // a file where the state root's parent must be
  ScopedEnv state("LOCALAPPDATA", (dir / "blocked").string());
  ScopedEnv temp("TEMP", (dir / "temp").string());
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out;
  std::streambuf* saved_in = std::cin.rdbuf(in.rdbuf());
  std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
  const int code = run_mcp_server({"mcp-server"});
  std::cin.rdbuf(saved_in);
  std::cout.rdbuf(saved_out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), "");
  const std::string log = testing::read_file(dir / "temp" / "Tamrel" / "logs" / "mcp-server.jsonl");
  EXPECT_NE(log.find("\"event\":\"state_directories_failed\""), std::string::npos) << log;
  EXPECT_EQ(log.find("process_exit"), std::string::npos);
}

// The log is kept open between lines; a line still lands in the file its state root names
// after the file was moved aside (rotation by another server) or the root changed.
TEST(McpServerLog, LinesFollowTheFileAndTheStateRoot) {
  TempDir dir;
  ScopedEnv first_root("LOCALAPPDATA", (dir / "one").string());
  const std::filesystem::path log = dir / "one" / "Tamrel" / "logs" / "mcp-server.jsonl";
  append_mcp_server_log("first", nullptr);
  std::filesystem::rename(log, dir / "moved.jsonl");
  append_mcp_server_log("second", nullptr);
  EXPECT_NE(testing::read_file(dir / "moved.jsonl").find("\"event\":\"first\""), std::string::npos);
  const std::string kept = testing::read_file(log);
  EXPECT_EQ(kept.find("\"first\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"event\":\"second\""), std::string::npos) << kept;

  std::filesystem::remove_all(dir / "one");
  append_mcp_server_log("third", nullptr);
  EXPECT_NE(testing::read_file(log).find("\"event\":\"third\""), std::string::npos);

  ScopedEnv second_root("LOCALAPPDATA", (dir / "two").string());
  append_mcp_server_log("fourth", nullptr);
  EXPECT_EQ(testing::read_file(log).find("fourth"), std::string::npos);
  EXPECT_NE(testing::read_file(dir / "two" / "Tamrel" / "logs" / "mcp-server.jsonl")
                .find("\"event\":\"fourth\""),
            std::string::npos);
}

TEST(McpServer, SelfTestVerdict) {
  const std::string complete =
      "Content-Length: 9\r\n\r\n{\"id\":1}{\"id\":2}{\"id\":3} tamrel_whoami tamrel_list_agents "
      "tamrel_send_message tamrel_create_agent tamrel_version";
  EXPECT_TRUE(mcp_self_test_passed(0, complete));
  EXPECT_FALSE(mcp_self_test_passed(1, complete));
  std::string without_create = complete;
  without_create.erase(without_create.find("tamrel_create_agent"), 19);
  EXPECT_FALSE(mcp_self_test_passed(0, without_create));
}

}  // namespace
}  // namespace tamrel
