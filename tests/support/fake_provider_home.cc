/*
 * Builds a private home and state root, points the environment at them and copies the fake program
 * in; the fake's log is then read back as its list of runs.
 */
#include "support/fake_provider_home.h"

#include "support/json_lines.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

FakeProviderHome::FakeProviderHome(const FakeProgram& program)
    : program_(program),
      log_file_(state_.root().parent_path() / (program.names.front() + ".log")),
      home_("HOME", home().string()),
      profile_("USERPROFILE", std::nullopt),
      app_data_("APPDATA", std::nullopt),
      xdg_config_("XDG_CONFIG_HOME", std::nullopt),
      log_(program.log_variable, log_file_.string()) {
  fs::create_directories(home());
  fs::create_directories(work());
  if (program.installed) install();
}

void FakeProviderHome::install() const {
  for (const std::string& name : program_.names)
    fs::copy_file(fixture_program(program_.fixture), bin() / name,
                  fs::copy_options::overwrite_existing);
}

std::vector<nlohmann::json> FakeProviderHome::runs() const {
  return read_json_lines(log_file_);
}

}  // namespace tamrel::testing
