// Line-based three-way merge of text files, used by the branch merge. The merge library is wrapped
// here, behind our own types; nothing else includes it.
#pragma once

#include <string>
#include <string_view>

#include "zelk_quarvel/error.h"

namespace zq {

struct TextMergeResult {
  bool clean = false;  // false: `text` holds at least one conflict region
  std::string text;
};

// Merges the changes from `base` to `ours` with those from `base` to `theirs`. Changes to different
// lines are combined and identical changes are taken once. Each conflicting region is written as
//   "<<<<<<< ours\n", ours' lines, "||||||| original\n", the base lines, "=======\n", theirs' lines,
//   ">>>>>>> theirs\n"
// with marker lines exactly so (a line feed only, also in files with CRLF line ends); a side whose
// region lacks a final line end gets one before the next marker. Inputs the line merge cannot take
// (a NUL byte in the first 8000 bytes of one of them, or an absurdly long marker-like run at a line
// start) give one conflict region spanning the whole of each side. Safe to call from any thread.
// Fails with InvalidArtifact ("text merge failed: " + reason) only if the merge library fails.
Result<TextMergeResult> merge_texts(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace zq
