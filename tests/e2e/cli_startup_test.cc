#include <gtest/gtest.h>

#include "cli_harness.h"
#include "mcp/cli_run.h"
#include "platform/http_client.h"

namespace tamrel {
namespace {

using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::run_cli;

// The HTTP and TLS libraries are loaded on their first use and SQLite is linked in, so commands
// that need none of them do not pay for their chains of libraries at start-up.
TEST(CliStartup, CommandsWithoutHttpTlsOrDatabaseLoadNoneOfTheirLibraries) {
  CliStateRoot state;
  // The first command writes the registry, whose publish takes a digest.
  ASSERT_EQ(run_cli({"status"}).exit_code, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"list", "agents"}, {"mcp-server"}}) {
    // The dynamic loader reports every library it looks for on standard error.
    CliRun run = run_cli(args, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(run.exit_code, 0) << args.front();
    EXPECT_NE(run.err.find("libc.so"), std::string::npos) << "no loader report: " << run.err;
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libsqlite3"}) {
      EXPECT_EQ(run.err.find(library), std::string::npos) << args.front() << " " << library;
    }
  }
}

TEST(CliStartup, CommandsWithoutHttpWorkWhenTheHttpLibraryCannotBeLoaded) {
  CliStateRoot state;
  platform::set_http_library_file_for_testing("libtamrel-no-such-http-library.so.0");
  const CliRunResult list = run_cli_in_process({"list", "agents"});
  const CliRunResult status = run_cli_in_process({"status"});
  platform::set_http_library_file_for_testing("");
  EXPECT_EQ(list.exit_code, 0) << list.stderr;
  EXPECT_EQ(list.stdout, golden("list_agents_fresh.txt", state.root()));
  EXPECT_EQ(status.exit_code, 0) << status.stderr;
}

}  // namespace
}  // namespace tamrel
