/*
 * Keeps a text record below an install root of the files placed there, with size and SHA-256, so
 * that a later removal deletes only files whose bytes still match. Each change reads the whole
 * record, edits it in memory and writes it back, so calls for one root must run one after another.
 * A placement is entered as pending, written through the temporary name entered, then confirmed as
 * a file. If a run stops in between, settle_pending_placements uses the pending entry to clear the
 * temporary file and decide whether the placement had finished.
 */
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

// Starts with "#", so parse_record skips it and its wording carries no data.
constexpr const char* kHeader =
    "# Tamrel installer record: the root, then each placed file (size, SHA-256, path below the "
    "root)";

// Used both to write the root line and to compare it in holds_placement_record_for; the two must
// share one spelling or a record would not match its own root.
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

// Why `path` is not one the writer writes (a plain path below the root); empty when it is.
std::string path_fault(const std::string& path) {
  if (path.empty()) return "an empty path";
  if (path.front() == '/') return "an absolute path";
  for (const char c : path) {
    // char may be signed; without the cast, bytes above 0x7f would be negative and pass for
    // control bytes.
    const auto byte = static_cast<unsigned char>(c);
    // Paths are stored unescaped, and tab and newline separate the record's fields and lines, so a
    // path holding either could not be read back.
    if (byte < 0x20 || byte == 0x7f) return "a control byte in its path";
    if (byte > 0x7f) return "a byte the installer never writes in its path";
  }
  for (const std::string& element : split_string(path, '/')) {
    if (element.empty()) return "an empty element in its path";
    // Such an element could lead out of the root, and is_below compares elements as they are
    // written.
    if (element == "." || element == "..") return "a . or .. element in its path";
  }
  return {};
}

// The line as it can be shown in one log line: control and other bytes as \xNN.
std::string shown_line(const std::string& line) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that literal text such as \x09 cannot be mistaken for a
    // tab, which is shown as \x09 (9 >> 4 is 0, 9 & 15 is 9).
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// At most 19 digits, because the largest such number, 9999999999999999999, is still below 2^64 and
// std::stoull cannot overflow on it.
bool is_size(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only lower-case digits pass, since digests are later compared as plain text.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The entries that could be read, together with the first damage found. Both may be present:
// read_placement_record then refuses the record, while holds_placement_record_for looks only at
// its root.
struct ParsedRecord {
  PlacementRecord record;
  bool has_root = false;
  std::string damage;  // "line <n> is damaged: ..." for the first damaged line
  // Stays 0 when no single line is at fault, as when the record merely names no root.
  std::size_t damaged_line = 0;
};

ParsedRecord parse_record(const std::string& text) {
  ParsedRecord parsed;
  PlacementRecord& record = parsed.record;
  std::size_t number = 0;
  for (const std::string& line : split_string(text, '\n')) {
    // Counts comment and empty lines as well, so the number matches the line in the file.
    ++number;
    auto damaged = [&](const std::string& why) {
      // Only the first damage is kept, but parsing goes on, so a good root line further down is
      // still found.
      if (parsed.damage.empty()) {
        parsed.damage =
            "line " + std::to_string(number) + " is damaged: " + why + ": " + shown_line(line);
        parsed.damaged_line = number;
      }
    };
    if (line.empty() || line.starts_with("#")) continue;
    const std::vector<std::string> fields = split_string(line, '\t');
    if (fields[0] == "root") {
      // A second root line counts as damage, even if it repeats the first.
      if (fields.size() != 2 || parsed.has_root || fields[1].empty() || fields[1][0] != '/') {
        damaged("not the one root line the installer writes");
      } else {
        record.root = fields[1];
        parsed.has_root = true;
      }
      continue;
    }
    // The tag and the number of fields must agree: "file", size, digest and path make four, and
    // "pending" adds the temporary name as a fifth.
    const bool file = fields[0] == "file" && fields.size() == 4;
    const bool pending = fields[0] == "pending" && fields.size() == 5;
    if (!file && !pending) {
      damaged("not a line the installer writes");
      continue;
    }
    if (!is_size(fields[1]) || !is_sha256(fields[2])) {
      damaged("not a size and a SHA-256");
      continue;
    }
    if (const std::string fault = path_fault(fields[3]); !fault.empty()) {
      damaged(fault);
      continue;
    }
    PlacedFile placed{fields[3], std::stoull(fields[1]), fields[2]};
    if (file) {
      record.files.push_back(std::move(placed));
      continue;
    }
    // settle_pending_placements deletes the file of this name, so it must have the form
    // begin_placement gives it: the file's name, the 5 characters of ".tmp." and a 32-character
    // id, hence 37. For "tamrel" that is 6 + 37 = 43 characters.
    if (!is_publish_temp_name(fields[4], placed.relative.filename().string()) ||
        fields[4].size() != placed.relative.filename().string().size() + 37) {
      damaged("not the temporary name of its file");
      continue;
    }
    record.pending.push_back({std::move(placed), fields[4]});
  }
  if (!parsed.has_root && parsed.damage.empty()) parsed.damage = "it names no root";
  return parsed;
}

// Must stay the mirror of parse_record: same tags, field order and tabs. Nothing is escaped, so
// the paths have to be ones that path_fault accepts.
std::string format_record(const PlacementRecord& record) {
  std::string out = std::string(kHeader) + "\n";
  out += "root\t" + record.root + "\n";
  for (const PlacedFile& file : record.files) {
    out += "file\t" + std::to_string(file.size) + "\t" + file.sha256 + "\t" +
           file.relative.generic_string() + "\n";
  }
  for (const PendingPlacement& entry : record.pending) {
    out += "pending\t" + std::to_string(entry.file.size) + "\t" + entry.file.sha256 + "\t" +
           entry.file.relative.generic_string() + "\t" + entry.temp_name + "\n";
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

// Compares whole elements: "ext/a" is below "ext", but "ext2/a" is not. A path is below itself,
// and everything is below an empty folder. `folder` must not end in a slash, which would add an
// empty last element.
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
  // Only an absent record gives nullopt. Other failures raise, because record_or_new answers
  // nullopt with an empty record that then gets written, and that must not replace one that could
  // not be read.
  if (error.kind == platform::ErrorKind::not_found) return std::nullopt;
  if (error) unreadable(root, reason(error));
  ParsedRecord parsed = parse_record(text);
  if (!parsed.damage.empty()) {
    throw DamagedPlacementRecord("could not read the installer's record " +
                                     (root / kPlacementRecordPath).string() + ": " + parsed.damage,
                                 parsed.damaged_line);
  }
  return std::move(parsed.record);
}

bool holds_placement_record_for(const fs::path& root) {
  std::string text;
  if (platform::read_file_below(root, kPlacementRecordPath, text)) return false;
  const ParsedRecord parsed = parse_record(text);
  // Damage elsewhere in the record is ignored: a readable root line is enough to tell whose record
  // it is.
  return parsed.has_root && parsed.record.root == root_text(root);
}

std::vector<fs::path> folders_above(const fs::path& relative) {
  std::vector<fs::path> folders;
  // The check also lets the loop below end: the parent of "/" is "/" again, so an absolute path
  // would never reach the empty path.
  if (!path_fault(relative.generic_string()).empty()) return folders;
  // Goes from the nearest folder up: "ext/out/main.js" gives "ext/out", then "ext".
  for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    folders.push_back(folder);
  }
  return folders;
}

namespace {

fs::path relative_below(const fs::path& root, const fs::path& placed) {
  const fs::path relative =
      path_lexically_relative(absolute_normal_path(placed), absolute_normal_path(root));
  if (!path_fault(relative.generic_string()).empty()) {
    throw std::runtime_error("could not record placed file " + placed.string() +
                             ": it is not a plain path below " + root.string());
  }
  return relative;
}

PlacementRecord record_or_new(const fs::path& root) {
  PlacementRecord record = read_placement_record(root).value_or(PlacementRecord{});
  // Set on an existing record too, so the next write names the root as it is now.
  record.root = root_text(root);
  return record;
}

// Places the bytes: entered as pending, written through the temporary name entered, confirmed.
platform::SysError place_bytes(const fs::path& root, const fs::path& relative,
                               const std::string& bytes) {
  const std::string sha256 = sha256_hex(bytes);
  // The pending entry must be on disk before the temporary file can exist; otherwise an
  // interruption would leave a file that no record mentions.
  const std::string temp = begin_placement(root, relative, bytes.size(), sha256);
  // On failure the pending entry stays in the record, and settle_pending_placements clears it
  // later.
  if (platform::SysError error = platform::write_file_below(root, relative, bytes, temp)) {
    return error;
  }
  confirm_placement(root, relative, bytes.size(), sha256);
  return {};
}

}  // namespace

fs::path placement_path_below(const fs::path& root, const fs::path& placed) {
  return relative_below(root, placed);
}

// `relative` is not checked here and should come from placement_path_below; a path that path_fault
// refuses would make the record count as damaged at the next read.
std::string begin_placement(const fs::path& root, const fs::path& relative, std::uint64_t size,
                            const std::string& sha256) {
  PlacementRecord record = record_or_new(root);
  const std::string temp = relative.filename().string() + ".tmp." + random_hex_id();
  // Keeps at most one pending entry for each path.
  std::erase_if(record.pending,
                [&](const PendingPlacement& entry) { return entry.file.relative == relative; });
  record.pending.push_back({{relative, size, sha256}, temp});
  write_record(root, record);
  return temp;
}

void confirm_placement(const fs::path& root, const fs::path& relative, std::uint64_t size,
                       const std::string& sha256) {
  PlacementRecord record = record_or_new(root);
  // Placing a file again replaces its entry, so each path is listed once with its newest size and
  // digest.
  std::erase_if(record.files, [&](const PlacedFile& file) { return file.relative == relative; });
  std::erase_if(record.pending,
                [&](const PendingPlacement& entry) { return entry.file.relative == relative; });
  record.files.push_back({relative, size, sha256});
  write_record(root, record);
}

void settle_pending_placements(const fs::path& root, InstallerHelperLog& log) {
  auto record = read_placement_record(root);
  if (!record || record->pending.empty()) return;
  for (const PendingPlacement& entry : record->pending) {
    const fs::path temp = entry.file.relative.parent_path() / entry.temp_name;
    platform::BelowEntry found;
    // The calls return an error that is true on failure, hence the negations. The temporary file
    // goes only if it is a plain file found at exactly this path, and the line is logged only once
    // it is gone.
    if (!platform::inspect_below(root, temp, found) && found.kind == platform::BelowKind::file &&
        found.at == temp && !platform::remove_file_below(root, temp)) {
      write_helper_log_line(log, "REMOVED " + (root / temp).string());
    }
    // Matching bytes mean that the run stopped between the write and the confirmation, so the
    // entry becomes a placed file. Otherwise it is dropped, and an older entry for the same path
    // stays as it was.
    if (placed_file_state(root, entry.file) != PlacedState::same) continue;
    std::erase_if(record->files,
                  [&](const PlacedFile& file) { return file.relative == entry.file.relative; });
    record->files.push_back(entry.file);
  }
  record->pending.clear();
  write_record(root, *record);
}

void start_placement_record(const fs::path& root) {
  // An existing record is left untouched, and a damaged one raises here instead of being replaced.
  if (read_placement_record(root)) return;
  write_record(root, PlacementRecord{root_text(root), {}, {}});
}

void record_placed_file(const fs::path& root, const fs::path& placed) {
  const fs::path relative = relative_below(root, placed);
  std::string bytes;
  if (const platform::SysError error = platform::read_file_below(root, relative, bytes)) {
    throw std::runtime_error("could not record placed file " + placed.string() + ": " +
                             reason(error));
  }
  // The file already stands in its place, so there is no pending step; its present bytes become
  // the ones a later removal expects.
  confirm_placement(root, relative, bytes.size(), sha256_hex(bytes));
}

void place_recorded_file(const fs::path& root, const fs::path& placed, const std::string& text) {
  const fs::path relative = relative_below(root, placed);
  if (const platform::SysError error = place_bytes(root, relative, text)) {
    throw std::runtime_error("could not write file: " + placed.string() + ": " + reason(error));
  }
}

void place_payload_file(const fs::path& root, const fs::path& source, const fs::path& placed,
                        InstallerHelperLog& log) {
  // Checked before the record is touched, so a missing payload file leaves no pending entry
  // behind.
  if (!is_existing_regular_file(source)) {
    throw std::runtime_error("installer payload file missing: " + source.string());
  }
  const fs::path relative = relative_below(root, placed);
  // The file is read once into memory, so the digest recorded belongs to exactly the bytes that
  // are written.
  const std::string bytes = read_text_file(source);
  if (const platform::SysError error = place_bytes(root, relative, bytes)) {
    throw std::runtime_error("could not copy file from " + source.string() + " to " +
                             placed.string() + ": " + reason(error));
  }
  write_helper_log_line(log, "COPIED " + source.string() + " -> " + placed.string());
}

void forget_placed_files(const fs::path& root, const fs::path& relative) {
  auto record = read_placement_record(root);
  if (!record) return;
  const std::size_t before = record->files.size();
  // Only the entries go; the files stay on disk and no later removal will touch them.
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
  // The size is compared before any bytes are read, which spares hashing a file that plainly
  // differs. A link or a folder in the file's place counts as changed.
  if (entry.kind != platform::BelowKind::file || entry.at != file.relative ||
      entry.size != file.size) {
    return PlacedState::changed;
  }
  std::string bytes;
  // A file that cannot be read cannot be shown to be the installer's, so it counts as changed and
  // is kept.
  if (platform::read_file_below(root, file.relative, bytes)) return PlacedState::changed;
  return bytes.size() == file.size && sha256_hex(bytes) == file.sha256 ? PlacedState::same
                                                                       : PlacedState::changed;
}

// True means that the entry can leave the record, because the file is gone; false means that the
// file was kept and its entry should stay.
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
    // The file vanished after the check above, which is the wanted result, but no removal is
    // logged for it.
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
      // Kept files stay in the record, so a later run can try them again.
      left.push_back(file);
      ++kept;
    }
    for (const fs::path& folder : folders_above(file.relative)) {
      // Folders above `relative` are left out, so the clean-up never climbs past the folder asked
      // for. With "ext" and "ext/out/main.js" it collects "ext/out" and "ext".
      if (is_below(folder, relative)) folders.insert(folder);
    }
  }
  // `left` only ever omits entries, so an equal size means nothing changed and the write can be
  // skipped.
  if (left.size() != record->files.size()) {
    record->files = std::move(left);
    write_record(root, *record);
  }
  // The folders the removed files leave empty go too, deepest first.
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  // More elements sort first: "ext/out" (2) goes before "ext" (1), which can only become empty
  // once its sub-folders are gone.
  std::sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : ordered) {
    // A folder that still holds something, such as a kept file, is not removed and gets no line.
    if (!platform::remove_empty_folder_below(root, folder)) {
      write_helper_log_line(log, "REMOVED " + (root / folder).string());
    }
  }
  return kept;
}

}  // namespace tamrel
