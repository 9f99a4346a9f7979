// Manifest writing, parsing and baseline resolution.
#include "zelk_quarvel/artifact/manifest.h"

#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/utf8.h"

namespace zq {

namespace {

// A baseline chain is one level deep in practice; a longer one, or one that returns to a manifest
// already on it, comes from damaged or hostile data.
constexpr size_t max_baseline_depth = 64;

// Splits at every single space, keeping empty pieces.
std::vector<std::string_view> split_spaces(std::string_view value) {
  // The pieces are views into the caller's text and live no longer than it does. An empty value
  // still gives one empty piece, so the first piece can be read without a check.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t space = value.find(' ', start);
    if (space == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, space - start));
    start = space + 1;
  }
}

// The fields go by position: name, hash, permissions, old name. Empty pieces keep their place, so
// "a h1  b" has no permissions and the old name b. An entry without a hash is what
// get_full_file_list takes as a removal when it applies changes.
FileEntry parse_file_card(std::string_view value) {
  std::vector<std::string_view> pieces = split_spaces(value);
  FileEntry entry;
  // Names are decoded only after the split. A space within a name is written as \s, so the split
  // cannot cut a name in two.
  entry.name = decode_manifest_string(pieces[0]);
  if (pieces.size() > 1 && !pieces[1].empty()) entry.hash = std::string(pieces[1]);
  if (pieces.size() > 2 && !pieces[2].empty()) entry.permissions = std::string(pieces[2]);
  if (pieces.size() > 3) entry.old_name = decode_manifest_string(pieces[3]);
  return entry;
}

// The lookup, the content and the parse each may fail, and the first error is passed on unchanged.
Result<Manifest> load_manifest(const Database& db, std::string_view hash) {
  Result<int64_t> rid = db.get_rid_by_hash(hash);
  if (!rid) return rid.error();
  Result<std::string> content = get_artifact_content(db, *rid);
  if (!content) return content.error();
  return parse_manifest(*content);
}

}  // namespace

// The backslash is escaped along with the two separators, space and newline; otherwise a text that
// already holds \s would come back with a space.
std::string encode_manifest_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ' ': out += "\\s"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string decode_manifest_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it has no partner and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[i + 1];
    if (next == '\\') {
      out += '\\';
    } else if (next == 's') {
      out += ' ';
    } else if (next == 'n') {
      out += '\n';
    } else {
      out += '\\';
      out += next;
    }
    // Steps over the second character of the pair. In \\s the first two characters give one
    // backslash and the s stands for itself; without this step the second backslash would pair
    // with the s and add a space.
    ++i;
  }
  return out;
}

// The whole input must be valid UTF-8 before any card is read. Cards may come in any order; a
// repeated card replaces the earlier one, except F, which adds an entry.
Result<Manifest> parse_manifest(std::string_view bytes) {
  if (std::optional<std::string> bad = utf8_error(bytes)) {
    return ZelkQuarvelError::invalid_artifact("Not valid UTF-8: " + *bad);
  }
  Manifest manifest;
  size_t start = 0;
  // With a final newline, start ends up equal to the size and one empty line is read and skipped;
  // the next start is past the size and ends the loop.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;

    if (line.empty()) continue;
    if (line.size() >= 5 && (line.substr(0, 5) == "-----" || line.substr(0, 5) == "Hash:")) continue;
    size_t space = line.find(' ');
    std::string_view card = line.substr(0, space);
    // A card without a space has an empty value, so a bare D counts as missing below.
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (card.size() != 1) continue;
    switch (card[0]) {
      case 'B': manifest.baseline = std::string(value); break;
      case 'C': manifest.comment = decode_manifest_string(value); break;
      case 'D': manifest.date = std::string(value); break;
      case 'F': manifest.files.push_back(parse_file_card(value)); break;
      case 'N': manifest.n_card = std::string(value); break;
      case 'P': {
        // A later P card replaces the parents instead of adding to them.
        manifest.parents.clear();
        for (std::string_view piece : split_spaces(value)) {
          if (!piece.empty()) manifest.parents.emplace_back(piece);
        }
        break;
      }
      case 'R': manifest.r_card = std::string(value); break;
      case 'U': manifest.user = decode_manifest_string(value); break;
      case 'Z': manifest.checksum = std::string(value); break;
      default: break;
    }
  }
  // Checked in the order D, U, Z, so a text that lacks all three reports the date.
  if (manifest.date.empty()) return ZelkQuarvelError::invalid_artifact("Missing D (date) card");
  if (manifest.user.empty()) return ZelkQuarvelError::invalid_artifact("Missing U (user) card");
  if (manifest.checksum.empty()) return ZelkQuarvelError::invalid_artifact("Missing Z (checksum) card");
  return manifest;
}

Result<std::map<std::string, FileEntry>> get_full_file_list(const Manifest& manifest, const Database& db) {
  // Walk the baseline chain iteratively: chain[0] is the manifest itself, the last element the
  // manifest without a baseline (or the manifest itself when it has none).
  std::vector<Manifest> baselines;
  // Holds the baseline references as written. The hash of the starting manifest is not known here,
  // so a chain that returns to it is noticed when a reference repeats.
  std::vector<std::string> seen;
  const Manifest* current = &manifest;
  while (current->baseline) {
    const std::string& hash = *current->baseline;
    for (const std::string& earlier : seen) {
      if (earlier == hash) return ZelkQuarvelError::invalid_artifact("baseline chain loops at " + hash);
    }
    // Checked before loading, so at most 64 baselines are read for one list.
    if (seen.size() >= max_baseline_depth) {
      return ZelkQuarvelError::invalid_artifact("baseline chain longer than " +
                                                std::to_string(max_baseline_depth));
    }
    seen.push_back(hash);
    Result<Manifest> loaded = load_manifest(db, hash);
    if (!loaded) return loaded.error();
    baselines.push_back(std::move(*loaded));
    // The push may have moved the vector's elements, so the old pointer and the hash reference
    // must not be used after it. The pointer is set anew here and the reference is taken again on
    // the next pass.
    current = &baselines.back();
  }

  std::map<std::string, FileEntry> files;
  if (baselines.empty()) {
    // No baseline: the manifest's own entries are applied as changes to an empty list.
    for (const FileEntry& entry : manifest.files) {
      // An entry without a hash removes the file, and does nothing if the name is not in the list.
      if (!entry.hash) {
        files.erase(entry.name);
      } else {
        files[entry.name] = entry;
      }
    }
    return files;
  }
  // The deepest baseline's entries are taken as they are, hashless ones included.
  for (const FileEntry& entry : baselines.back().files) files[entry.name] = entry;
  // Every manifest above it applies its entries as changes, from the deepest to the manifest itself.
  auto apply = [&files](const Manifest& layer) {
    for (const FileEntry& entry : layer.files) {
      if (!entry.hash) {
        files.erase(entry.name);
      } else {
        files[entry.name] = entry;
      }
    }
  };
  // Starts one below the deepest baseline, which is already in the list: with three baselines i
  // takes the values 1 and 0, with one the loop does not run.
  for (size_t i = baselines.size() - 1; i-- > 0;) apply(baselines[i]);
  apply(manifest);
  return files;
}

// Writes the cards C, D, F and P in that order, files in the order given. Only the comment and the
// names are escaped, so the date, hashes and parent must hold no newline.
std::string checkin_manifest_head(const CheckInManifestInput& input) {
  std::string text;
  size_t estimate = 64 + input.comment.size();
  // The 4 covers "F ", the space and the newline, as the 3 below covers "P " and its newline.
  // Escapes can make the text longer than this; the string then simply grows.
  for (const auto& [name, hash] : input.files) estimate += name.size() + hash.size() + 4;
  if (input.parent) estimate += input.parent->size() + 3;
  text.reserve(estimate);

  text += "C ";
  text += encode_manifest_string(input.comment);
  text += "\nD ";
  text += input.date;
  text += '\n';
  for (const auto& [name, hash] : input.files) {
    text += "F ";
    text += encode_manifest_string(name);
    text += ' ';
    text += hash;
    text += '\n';
  }
  if (input.parent) {
    text += "P ";
    text += *input.parent;
    text += '\n';
  }
  return text;
}

// Expects a digest state that has already taken in exactly the text of checkin_manifest_head. It
// is passed by value, so the head need not be hashed again for the tail.
std::string checkin_manifest_tail(const CheckInManifestInput& input, Md5 head_md5) {
  std::string text;
  text += "R ";
  text += input.content_md5;
  text += '\n';
  // A check-in without a parent names its branch even if none was given; a child does so only on
  // request.
  if (input.branch_given || !input.parent) {
    text += "T *branch * ";
    text += input.branch;
    text += "\nT *sym-";
    text += input.branch;
    text += " *\n";
  }
  text += "U ";
  text += encode_manifest_string(input.author);
  text += '\n';
  // The Z card: the MD5 of everything before it.
  head_md5.update(text);
  // The Z line is added after the digest took in the tail, so it does not cover itself.
  text += "Z ";
  text += head_md5.hex_digest();
  text += '\n';
  return text;
}

std::string build_checkin_manifest(const CheckInManifestInput& input) {
  std::string text = checkin_manifest_head(input);
  Md5 head_md5;
  // Must come before the tail is built, or the Z card would cover the tail alone.
  head_md5.update(text);
  text += checkin_manifest_tail(input, std::move(head_md5));
  return text;
}

}  // namespace zq
