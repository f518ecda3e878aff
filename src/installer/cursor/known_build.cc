/*
 * Hands out one shared set of build texts, empty by default, unless a test has set a pointer,
 * whose target must then outlive its use.
 */
#include "installer/cursor/known_build.h"

namespace tamrel {

namespace {

const CursorKnownBuildTexts* replacement_texts = nullptr;

}  // namespace

// Declared for tests in tests/support/test_seams.h.
void set_cursor_known_build_texts_for_testing(const CursorKnownBuildTexts* texts) {
  replacement_texts = texts;
}

const CursorKnownBuildTexts& cursor_known_build_texts() {
  static const CursorKnownBuildTexts shipped;
  return replacement_texts != nullptr ? *replacement_texts : shipped;
}

}  // namespace tamrel
