// Planted: each loop below walks what a temporary holder owns.
void planted() {
  for (const Row& row : *shared_rows()) use(row);
  for (const Row& row : *cache.rows()) use(row);
  for (const Row& row : snapshot()->rows) use(row);
  for (const Row& row : find_rows(key).value()) use(row);
  // The raw pointer from get() does not keep alive what lock() returned.
  for (const Row& row : weak_rows.lock().get()->rows) use(row);
  for (const Row& row : locked(state).get()) use(row);
  for (const Row& row : load_table().rows()) use(row);
  // Indexing yields an element inside the returned temporary, not an owner of it.
  for (const Row& row : tables::load_all()[0]) use(row);
  for (const Row& row : load_table().parts.rows()) use(row);
  // The range stands on the line after `for`, so the loop header must be read across lines.
  for (const auto& [client_identifier, client_row_value] :
       *shared_client_rows_of_the_registry(registry_path, registry_options, registry_lock_wait)) {
    use(client_identifier, client_row_value);
  }
  // The range follows the init statement's semicolon.
  for (auto init = 0; const Row& row : *shared_rows()) use(row, init);
}
