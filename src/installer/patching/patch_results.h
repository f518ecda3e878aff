// Outcome records of the single-file provider patches that the status documents report.
#pragma once

#include <cstdint>
#include <string>

namespace tamrel {

// The largest 64-bit value marks "no offset", because 0 is a valid position in a file. Compare
// with it before using an offset.
inline constexpr std::uint64_t kNoOffset = static_cast<std::uint64_t>(-1);

// A default-constructed record reports no change, no anchors and no selected offset.
struct CopilotCliInterceptorPatchResult {
  bool changed = false;
  std::string status;
  std::string detail;
  std::uint64_t anchor_count = 0;
  std::uint64_t selected_offset = kNoOffset;
  std::uint64_t file_size = 0;
};

// `offset` starts as kNoOffset while the counts start at 0.
struct VsCodeStructuralPatchResult {
  bool changed = false;
  std::string state;
  std::string target;
  std::string detail;
  std::uint64_t match_count = 0;
  std::uint64_t offset = kNoOffset;
  std::uint64_t text_size = 0;
  std::uint64_t attached_wrapper_count = 0;
  std::uint64_t current_wrapper_count = 0;
  std::uint64_t legacy_wrapper_count = 0;
  std::uint64_t wrappers_removed = 0;
};

}  // namespace tamrel
