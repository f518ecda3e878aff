// The platform layer is where the writes are: nothing here is reported.
SysError publish_file(const std::filesystem::path& path, std::string_view bytes) {
  if (platform::append_line(path, bytes)) throw std::runtime_error("could not write");
  return {};
}
