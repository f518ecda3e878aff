// Where the machine-wide installation lives: the service, its state root and configuration, the
// per-user broker and the relay host, all derived from the machine root by fixed names.
#pragma once

#include <filesystem>

namespace tamrel {

struct ServiceLayout {
  std::filesystem::path root;
  std::filesystem::path service_dir;
  std::filesystem::path relay_dir;
  std::filesystem::path service_state_dir;
  std::filesystem::path service_state_root;
  std::filesystem::path service_bin_dir;
  std::filesystem::path config_file;
  std::filesystem::path logs_dir;
  std::filesystem::path api_service_executable;
  std::filesystem::path user_broker_executable;
  std::filesystem::path relay_executable;
};

// Nothing is created or tested on disk.
ServiceLayout machine_service_layout(const std::filesystem::path& root);
// The machine configuration file under the machine root (PROGRAMDATA, else /var/lib).
std::filesystem::path machine_api_config_path();

}  // namespace tamrel
