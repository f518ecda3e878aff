// Planted: loops that hold what they walk, and text that only looks like a loop.
void clean() {
  const auto rows = shared_rows();
  for (const Row& row : *rows) use(row);
  for (const auto held = shared_rows(); const Row& row : *held) use(row);
  for (const Row& row : load_table().rows) use(row);
  for (const Row& row : split_rows(text, ',')) use(row);
  for (const Row& row : table.at("rows").items()) use(row);
  for (const Row& row : *g_rows) use(row);
  for (const Row& row : cache->rows) use(row);
  for (std::size_t i = 0; i < count ? 1 : 2; ++i) use(i);
  // for (const Row& row : *shared_rows()) in a comment
  log("for (const Row& row : *shared_rows()) in a string");
  /* for (const Row& row : *shared_rows())
     in a block comment */
}
