#include "installer/core/placement_record.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "platform/below_root.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader =
    "# Tamrel installer record: the root, then each placed file (size, SHA-256, path below the "
    "root)";

std::string root_text(const fs::path& root) {
  return absolute_normal_path(root).string();
}

std::string reason(platform::SysError error) {
  if (error.kind == platform::ErrorKind::denied) {
    return "a link or something other than a file stands on its path";
  }
  return platform::system_message(error.code);
}

[[noreturn]] void unreadable(const fs::path& root, const std::string& why) {
  throw std::runtime_error("could not read the installer's record " +
                           (root / kPlacementRecordPath).string() + ": " + why);
}

PlacementRecord parse_record(const fs::path& root, const std::string& text) {
  PlacementRecord record;
  bool has_root = false;
  for (const std::string& line : split_string(text, '\n')) {
    if (line.empty() || line.starts_with("#")) continue;
    const std::vector<std::string> fields = split_string(line, '\t');
    if (fields.size() == 2 && fields[0] == "root" && !has_root) {
      record.root = fields[1];
      has_root = true;
      continue;
    }
    if (fields.size() != 4 || fields[0] != "file" || fields[2].size() != 64) {
      unreadable(root, "malformed line: " + line);
    }
    PlacedFile file;
    try {
      file.size = std::stoull(fields[1]);
    } catch (const std::exception&) {
      unreadable(root, "malformed size: " + line);
    }
    file.sha256 = fields[2];
    file.relative = fields[3];
    record.files.push_back(std::move(file));
  }
  if (!has_root) unreadable(root, "it names no root");
  return record;
}

std::string format_record(const PlacementRecord& record) {
  std::string out = std::string(kHeader) + "\n";
  out += "root\t" + record.root + "\n";
  for (const PlacedFile& file : record.files) {
    out += "file\t" + std::to_string(file.size) + "\t" + file.sha256 + "\t" +
           file.relative.generic_string() + "\n";
  }
  return out;
}

void write_record(const fs::path& root, const PlacementRecord& record) {
  if (const platform::SysError error =
          platform::write_file_below(root, kPlacementRecordPath, format_record(record))) {
    throw std::runtime_error("could not write the installer's record " +
                             (root / kPlacementRecordPath).string() + ": " + reason(error));
  }
}

bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<PlacementRecord> read_placement_record(const fs::path& root) {
  std::string text;
  const platform::SysError error = platform::read_file_below(root, kPlacementRecordPath, text);
  if (error.kind == platform::ErrorKind::not_found) return std::nullopt;
  if (error) unreadable(root, reason(error));
  return parse_record(root, text);
}

bool holds_placement_record_for(const fs::path& root) {
  try {
    const auto record = read_placement_record(root);
    return record && record->root == root_text(root);
  } catch (const std::runtime_error&) {
    return false;
  }
}

namespace {

fs::path relative_below(const fs::path& root, const fs::path& placed) {
  const fs::path relative =
      path_lexically_relative(absolute_normal_path(placed), absolute_normal_path(root));
  const std::string text = relative.generic_string();
  if (relative.empty() || text == "." || text.starts_with("..") ||
      text.find_first_of("\t\n\r") != std::string::npos) {
    throw std::runtime_error("could not record placed file " + placed.string() +
                             ": it is not a plain path below " + root.string());
  }
  return relative;
}

void record_bytes(const fs::path& root, const fs::path& relative, const std::string& bytes) {
  PlacementRecord record = read_placement_record(root).value_or(PlacementRecord{});
  record.root = root_text(root);
  std::erase_if(record.files, [&](const PlacedFile& file) { return file.relative == relative; });
  record.files.push_back({relative, bytes.size(), sha256_hex(bytes)});
  write_record(root, record);
}

}  // namespace

void start_placement_record(const fs::path& root) {
  if (read_placement_record(root)) return;
  write_record(root, PlacementRecord{root_text(root), {}});
}

void record_placed_file(const fs::path& root, const fs::path& placed) {
  const fs::path relative = relative_below(root, placed);
  std::string bytes;
  if (const platform::SysError error = platform::read_file_below(root, relative, bytes)) {
    throw std::runtime_error("could not record placed file " + placed.string() + ": " +
                             reason(error));
  }
  record_bytes(root, relative, bytes);
}

void place_recorded_file(const fs::path& root, const fs::path& placed, const std::string& text) {
  const fs::path relative = relative_below(root, placed);
  if (const platform::SysError error = platform::write_file_below(root, relative, text)) {
    throw std::runtime_error("could not write file: " + placed.string() + ": " + reason(error));
  }
  record_bytes(root, relative, text);
}

void place_payload_file(const fs::path& root, const fs::path& source, const fs::path& placed,
                        InstallerHelperLog& log) {
  if (!is_existing_regular_file(source)) {
    throw std::runtime_error("installer payload file missing: " + source.string());
  }
  const fs::path relative = relative_below(root, placed);
  const std::string bytes = read_text_file(source);
  if (const platform::SysError error = platform::write_file_below(root, relative, bytes)) {
    throw std::runtime_error("could not copy file from " + source.string() + " to " +
                             placed.string() + ": " + reason(error));
  }
  record_bytes(root, relative, bytes);
  write_helper_log_line(log, "COPIED " + source.string() + " -> " + placed.string());
}

void forget_placed_files(const fs::path& root, const fs::path& relative) {
  auto record = read_placement_record(root);
  if (!record) return;
  const std::size_t before = record->files.size();
  std::erase_if(record->files,
                [&](const PlacedFile& file) { return is_below(file.relative, relative); });
  if (record->files.size() != before) write_record(root, *record);
}

PlacedState placed_file_state(const fs::path& root, const PlacedFile& file) {
  platform::BelowEntry entry;
  if (platform::inspect_below(root, file.relative, entry) ||
      entry.kind == platform::BelowKind::missing) {
    return PlacedState::missing;
  }
  if (entry.kind != platform::BelowKind::file || entry.at != file.relative ||
      entry.size != file.size) {
    return PlacedState::changed;
  }
  std::string bytes;
  if (platform::read_file_below(root, file.relative, bytes)) return PlacedState::changed;
  return bytes.size() == file.size && sha256_hex(bytes) == file.sha256 ? PlacedState::same
                                                                       : PlacedState::changed;
}

bool remove_placed_file(const fs::path& root, const PlacedFile& file, const std::string& step,
                        InstallerHelperLog& log) {
  const fs::path path = root / file.relative;
  switch (placed_file_state(root, file)) {
    case PlacedState::missing:
      return true;
    case PlacedState::changed:
      write_helper_log_line(
          log, step + " kept " + path.string() + ": changed since the installer placed it");
      return false;
    case PlacedState::same:
      break;
  }
  if (const platform::SysError error = platform::remove_file_below(root, file.relative)) {
    if (error.kind == platform::ErrorKind::not_found) return true;
    write_helper_log_line(
        log, step + " warning: could not remove path: " + path.string() + ": " + reason(error));
    return false;
  }
  write_helper_log_line(log, "REMOVED " + path.string());
  return true;
}

std::size_t remove_placed_files_below(const fs::path& root, const fs::path& relative,
                                      const std::string& step, InstallerHelperLog& log) {
  auto record = read_placement_record(root);
  if (!record) return 0;
  std::size_t kept = 0;
  std::vector<PlacedFile> left;
  std::set<fs::path> folders;
  for (const PlacedFile& file : record->files) {
    if (!is_below(file.relative, relative)) {
      left.push_back(file);
      continue;
    }
    if (!remove_placed_file(root, file, step, log)) {
      left.push_back(file);
      ++kept;
    }
    for (fs::path folder = file.relative.parent_path();
         !folder.empty() && is_below(folder, relative); folder = folder.parent_path()) {
      folders.insert(folder);
    }
  }
  if (left.size() != record->files.size()) {
    record->files = std::move(left);
    write_record(root, *record);
  }
  // The folders the removed files leave empty go too, deepest first.
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : ordered) {
    if (!platform::remove_empty_folder_below(root, folder)) {
      write_helper_log_line(log, "REMOVED " + (root / folder).string());
    }
  }
  return kept;
}

}  // namespace tamrel
