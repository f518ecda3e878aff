// A kept write: the cache's save is a yes or no on purpose, so nothing here is reported.
bool save(const std::filesystem::path& path, const std::string& text) {
  return platform::publish_file(path, text, {.temp_name = {}, .mode = 0600, .durable = false}).ok();
}
