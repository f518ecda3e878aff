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
}

// None of these is reported.
void keeps(const std::filesystem::path& path, std::string& error) {
  // if (platform::publish_file(path, "x")) throw in a comment is prose.
  if (const platform::SysError failed = platform::publish_file(path, "x")) {
    throw std::runtime_error("could not write notes: " + platform::system_message(failed.code));
  }
  if (!platform::publish_file(path, "cache").ok()) return;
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
}
