/*
 * A reader calls vouches_before_read, reads the file when that gives false, then hands the epoch
 * it received to after_read, which decides whether the next call may vouch.
 */
#include "registry/unsettled_file_watch.h"

namespace tamrel {
namespace {

bool same_inode(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

bool UnsettledFileWatch::vouches_before_read(const std::filesystem::path& path,
                                             const std::optional<platform::FileIdentity>& seen,
                                             bool same_version, bool arm, std::uint64_t& epoch) {
  if (watch_.valid() && (!seen || !same_inode(watched_, *seen))) drop();
  if (watch_.valid()) {
    // Taken before the read, so a change from here on is either read or shown later.
    if (watch_.changed()) {
      ++epoch_;
      vouches_ = false;
    } else if (same_version && vouches_) {
      return true;
    }
  } else if (same_version && arm && seen) {
    // The file may be replaced between `seen` and this open; the read then finds another inode,
    // and after_read drops the watch.
    watch_ = platform::FileChangeWatch::open(path);
    watched_ = *seen;
    vouches_ = false;
    ++epoch_;
  }
  epoch = epoch_;
  return false;
}

void UnsettledFileWatch::after_read(const platform::FileIdentity& read, std::uint64_t epoch,
                                    bool settled) {
  if (watch_.valid() && (settled || !same_inode(watched_, read))) drop();
  // Without a valid watch this stays false, so the next load reads the file again.
  vouches_ = watch_.valid() && epoch_ == epoch;
}

void UnsettledFileWatch::drop() {
  watch_ = {};
  vouches_ = false;
  ++epoch_;
}

}  // namespace tamrel
