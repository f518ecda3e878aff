// Tests are left out: they may provoke any failure.
void test_write(const std::filesystem::path& path) {
  if (platform::publish_file(path, "x")) throw std::runtime_error("could not write");
}
bool test_judged(const std::filesystem::path& path) {
  std::ofstream out(path);
  return platform::publish_file(path, "x").ok();
}
