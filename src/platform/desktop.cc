#include "platform/desktop.h"

#include <errno.h>
#include <unistd.h>

#include <system_error>

#include "platform/env_paths.h"
#include "platform/files.h"

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinePrefix = "PATH=";
constexpr std::string_view kInherited = "$PATH";
constexpr std::size_t kUserPathFileMaxBytes = 1 << 20;

}  // namespace

fs::path user_path_file() {
  return user_config_dir().parent_path() / "environment.d" / "60-tamrel-path.conf";
}

SysError read_user_path_value(std::string& value) {
  value.clear();
  std::string text;
  SysError error = read_regular_file(user_path_file(), kUserPathFileMaxBytes, text);
  if (error.kind == ErrorKind::not_found) return {};
  if (error) return error;
  // The last PATH line counts, as in the session's own reading.
  std::string found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kLinePrefix)) found = std::string(line.substr(kLinePrefix.size()));
    start = end + 1;
  }
  if (found.ends_with(kInherited)) found.resize(found.size() - kInherited.size());
  if (!found.empty() && found.back() == ':') found.pop_back();
  value = std::move(found);
  return {};
}

SysError write_user_path_value(const std::string& value) {
  const fs::path file = user_path_file();
  if (value.empty()) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return last_sys_error();
  }
  if (SysError error = create_private_directories(file.parent_path())) return error;
  std::string text(kLinePrefix);
  text += value;
  text += ':';
  text += kInherited;
  text += '\n';
  return publish_file(file, text);
}

std::int32_t query_packaged_value(const PidHandle&, PackagedQuery query, std::uint32_t& length,
                                  std::u16string*) {
  length = 0;
  return query == PackagedQuery::application_user_model_id ? kAppModelErrorNoApplication
                                                           : kAppModelErrorNoPackage;
}

ApplicationActivation activate_packaged_application(const std::u16string&) {
  ApplicationActivation outcome;
  outcome.foreground = kHresultNotImplemented;
  outcome.activation = kHresultNotImplemented;
  return outcome;
}

}  // namespace tamrel::platform
