// Planted for the write-cause check: each marked write reports its failure without the cause.
#include "platform/files.h"

void writes(const std::filesystem::path& path, std::string& error) {
  if (platform::publish_file(path, "x")) {  // reported: thrown below without its error
    throw std::runtime_error("could not write notes: " + path.string());
  }
  if (platform::append_line(path, "x"))
    error = "could not write log: " + path.string();  // reported
  if (!platform::write_new_private_file(path,         // reported: a wrapped condition
                                        "x")
           .ok()) {
    error = "could not write stamp";
  }
  try {
    publish_file_atomically(path, "x", "notes");
  } catch (const std::runtime_error&) {  // reported: the caught error is dropped
    throw std::runtime_error("could not write notes");
  }
  if (!platform::publish_file(path, "cache").ok()) return;  // reported: a yes or no
}

// Each is reported: the error becomes a yes or no, or an ofstream writes with no cause.
bool judged(const std::filesystem::path& path) {
  const bool made = platform::write_new_private_file(path, "x").ok();
  const bool kept = platform::publish_file(path, "a text long enough to wrap the call",
                                           {.temp_name = {}, .mode = 0600, .durable = false})
                        .ok();
  std::ofstream out(path);
  out << "x";
  std::ofstream{path} << "x";
  std::ofstream(path, std::ios::binary) << "x";
  using namespace std;
  ofstream plain(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  return made && kept && file && platform::publish_file(path, "x").ok();
}

class Log {
  std::ofstream stream_;  // reported: a member writes with no cause
};

// None of these is reported.
void keeps(const std::filesystem::path& path, std::string& error) {
  // if (platform::publish_file(path, "x")) throw in a comment is prose, so is std::ofstream.
  if (const platform::SysError failed = platform::publish_file(path, "x")) {
    throw std::runtime_error("could not write notes: " + platform::system_message(failed.code));
  }
  try {
    publish_file_or_throw(path, "x", "could not write notes");
  } catch (const std::runtime_error& failure) {
    error = failure.what();
  }
  try {
    publish_file_atomically(path, "x", "notes");
  } catch (const std::runtime_error& failure) {
    throw std::runtime_error(std::string("could not write notes: ") + failure.what());
  }
  const platform::SysError written = platform::publish_file(path, "x");
  if (!written.ok()) error = file_failure_detail(path, written);
  std::ifstream in(path);
  std::FILE* read_only = std::fopen(path.c_str(), "rb");
  std::ostream& console = std::cout;
  int my_ofstream_count = 0;
  append_line_or_throw(path, "x", "could not write log");
}
