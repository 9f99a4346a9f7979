// Three-way text merge over the merge library's file merge, in diff3 style. Conflict marker lines are
// rewritten to our fixed form, so neither the library's line-end choice nor marker-like lines inside
// the files can change what a conflict region looks like.
#include "text_merge.h"

#include <git2.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>

namespace zq {

namespace {

constexpr std::string_view ours_marker = "<<<<<<< ours\n";
constexpr std::string_view original_marker = "||||||| original\n";
constexpr std::string_view separator_marker = "=======\n";
constexpr std::string_view theirs_marker = ">>>>>>> theirs\n";
constexpr std::size_t standard_marker_size = 7;

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

bool is_marker_char(char c) { return c == '<' || c == '|' || c == '=' || c == '>'; }

// The longest run of one marker character at the start of a line of `text`.
std::size_t longest_marker_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    std::size_t run = 0;
    if (is_marker_char(c)) {
      while (pos + run < text.size() && text[pos + run] == c) ++run;
      longest = std::max(longest, run);
    }
    const std::size_t end = text.find('\n', pos + run);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return longest;
}

void append_region_side(std::string& out, std::string_view side) {
  out.append(side);
  if (!side.empty() && side.back() != '\n') out.push_back('\n');
}

// One conflict region holding each side whole.
TextMergeResult whole_file_conflict(std::string_view base, std::string_view ours, std::string_view theirs) {
  TextMergeResult result;
  result.text.reserve(base.size() + ours.size() + theirs.size() + 64);
  result.text.append(ours_marker);
  append_region_side(result.text, ours);
  result.text.append(original_marker);
  append_region_side(result.text, base);
  result.text.append(separator_marker);
  append_region_side(result.text, theirs);
  result.text.append(theirs_marker);
  return result;
}

// Replaces every line that starts with `marker_size` copies of a marker character by the fixed
// marker line of that character. No line of the inputs starts with that many, so only the merge's
// own marker lines match.
std::string normalise_markers(std::string_view merged, std::size_t marker_size) {
  std::string out;
  out.reserve(merged.size());
  std::size_t pos = 0;
  while (pos < merged.size()) {
    std::size_t end = merged.find('\n', pos);
    end = end == std::string_view::npos ? merged.size() : end + 1;
    const std::string_view line = merged.substr(pos, end - pos);
    const char c = line.front();
    const bool marker =
        is_marker_char(c) && line.size() >= marker_size && line.find_first_not_of(c) >= marker_size;
    if (!marker) {
      out.append(line);
    } else if (c == '<') {
      out.append(ours_marker);
    } else if (c == '|') {
      out.append(original_marker);
    } else if (c == '=') {
      out.append(separator_marker);
    } else {
      out.append(theirs_marker);
    }
    pos = end;
  }
  return out;
}

git_merge_file_input input_of(std::string_view text) {
  git_merge_file_input input = GIT_MERGE_FILE_INPUT_INIT;
  input.ptr = text.data();
  input.size = text.size();
  return input;  // no path and no mode: only the contents are merged
}

}  // namespace

Result<TextMergeResult> merge_texts(std::string_view base, std::string_view ours, std::string_view theirs) {
  init_library_once();

  // Markers longer than any marker-like run in the inputs make the merge's own marker lines
  // recognisable afterwards, whatever the files contain.
  const std::size_t longest =
      std::max({longest_marker_run(base), longest_marker_run(ours), longest_marker_run(theirs)});
  const std::size_t marker_size = std::max(standard_marker_size, longest + 1);
  if (marker_size > std::numeric_limits<unsigned short>::max())
    return whole_file_conflict(base, ours, theirs);

  // An empty text still needs a valid pointer.
  const git_merge_file_input base_input = input_of(base.data() ? base : std::string_view(""));
  const git_merge_file_input ours_input = input_of(ours.data() ? ours : std::string_view(""));
  const git_merge_file_input theirs_input = input_of(theirs.data() ? theirs : std::string_view(""));

  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  options.ancestor_label = "original";
  options.our_label = "ours";
  options.their_label = "theirs";
  options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  options.marker_size = static_cast<unsigned short>(marker_size);

  git_merge_file_result merged{};
  if (git_merge_file(&merged, &base_input, &ours_input, &theirs_input, &options) < 0) {
    const git_error* error = git_error_last();
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    git_merge_file_result_free(&merged);
    return ZelkQuarvelError::invalid_artifact("text merge failed: " + reason);
  }

  TextMergeResult result;
  result.clean = merged.automergeable != 0;
  if (merged.ptr == nullptr && !result.clean) {
    // The library refuses inputs it takes for binary (a NUL byte near the start) and gives no text.
    git_merge_file_result_free(&merged);
    return whole_file_conflict(base, ours, theirs);
  }
  const std::string_view text =
      merged.ptr != nullptr ? std::string_view(merged.ptr, merged.len) : std::string_view();
  result.text = result.clean ? std::string(text) : normalise_markers(text, marker_size);
  git_merge_file_result_free(&merged);
  return result;
}

}  // namespace zq
