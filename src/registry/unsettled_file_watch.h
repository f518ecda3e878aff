// A registry file too new for its identity to vouch for the text read from it, loaded again and
// again by one reader: a watch of it, armed before a read that left the reader keeping the
// file's text, vouches for that text until the file is touched, so the loads between need not
// read it. A change made only through a shared mapping, or from another machine, is not shown:
// there the reader's other guards (the identity, the settled age) are all there is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/folder_watch.h"

namespace tamrel {

// Not thread-safe: the owner's lock guards it.
class UnsettledFileWatch {
 public:
  // Before a read of `path`, whose identity is `seen` (none when it could not be had);
  // `same_version` when the reader keeps a text of that version. True when the watch vouches
  // that the file still holds that text. Otherwise, with `arm`, watches the file from here on;
  // `epoch` receives what to hand to after_read.
  bool vouches_before_read(const std::filesystem::path& path,
                           const std::optional<platform::FileIdentity>& seen, bool same_version,
                           bool arm, std::uint64_t& epoch);
  // After a read of the file `read`, begun in `epoch`, that left the reader keeping its text. A
  // `settled` file needs no watch.
  void after_read(const platform::FileIdentity& read, std::uint64_t epoch, bool settled);
  // The reader keeps the text of another file now.
  void drop();

 private:
  platform::FileChangeWatch watch_;
  platform::FileIdentity watched_;
  bool vouches_ = false;
  // Moves on whenever the watch shows a change or is made or dropped: a read vouches only when
  // it ends in the epoch it began in, under a watch that saw all of it.
  std::uint64_t epoch_ = 0;
};

}  // namespace tamrel
