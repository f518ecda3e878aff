/*
 * Directs the code under test to a fake program through environment variables, and exchanges data
 * with that fake through JSON files in one temporary folder. Tests write the script and chats
 * before a run and read the log after it.
 */
#include "support/fake_tamrel_root.h"

#include "support/json_lines.h"

namespace tamrel::testing {

FakeTamrelRoot::FakeTamrelRoot()
    : local_app_data_("LOCALAPPDATA", dir_.path().string()),
      cli_("TAMREL_MAILBOX_TEST_CLI", fixture_program("fake_tamrel").string()),
      timeout_("TAMREL_MAILBOX_TEST_TIMEOUT_MS", std::nullopt),
      log_("FAKE_TAMREL_LOG", (dir_.path() / "fake-tamrel.jsonl").string()),
      script_("FAKE_TAMREL_SCRIPT", (dir_.path() / "fake-tamrel-script.json").string()),
      chats_("FAKE_TAMREL_CHATS", (dir_.path() / "fake-tamrel-chats.json").string()) {}

void FakeTamrelRoot::chats(const nlohmann::json& titles) const {
  write_file(dir_.path() / "fake-tamrel-chats.json", titles.dump());
}

nlohmann::json FakeTamrelRoot::chats() const {
  // Reads the same file that the setter writes, so renames made by the fake show up here.
  return nlohmann::json::parse(read_file(dir_.path() / "fake-tamrel-chats.json"));
}

void FakeTamrelRoot::script(const nlohmann::json& members) const {
  write_file(dir_.path() / "fake-tamrel-script.json", members.dump());
}

std::vector<std::vector<std::string>> FakeTamrelRoot::runs() const {
  std::vector<std::vector<std::string>> out;
  for (const nlohmann::json& line : read_json_lines(dir_.path() / "fake-tamrel.jsonl")) {
    out.push_back(line["args"].get<std::vector<std::string>>());
  }
  return out;
}

std::vector<std::string> FakeTamrelRoot::run_folders() const {
  std::vector<std::string> out;
  // Reads the same log lines as runs(), so equal positions in the two lists belong to the same
  // run.
  for (const nlohmann::json& line : read_json_lines(dir_.path() / "fake-tamrel.jsonl")) {
    out.push_back(line["cwd"].get<std::string>());
  }
  return out;
}

}  // namespace tamrel::testing
