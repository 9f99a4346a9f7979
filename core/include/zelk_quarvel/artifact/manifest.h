// Check-in manifests: the card text that names a check-in's comment, time, files, parent, branch and
// author. Writing the exact text of a new check-in, parsing any manifest, and resolving baselines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_quarvel/error.h"
#include "zelk_quarvel/hash.h"

namespace zq {

class Database;

// One F card.
struct FileEntry {
  std::string name;
  std::optional<std::string> hash;  // absent: in a manifest with a baseline, the file is removed
  std::optional<std::string> permissions;
  std::optional<std::string> old_name;
};

struct Manifest {
  std::string comment;
  std::string date;
  std::vector<FileEntry> files;  // in card order
  std::vector<std::string> parents;
  std::string user;
  std::string checksum;
  std::optional<std::string> baseline;
  std::optional<std::string> n_card;
  std::optional<std::string> r_card;
};

// Escapes backslash, space and newline as "\\\\", "\\s" and "\\n".
std::string encode_manifest_string(std::string_view text);
// Undoes the escapes; an unknown escape or a final backslash stays as it is.
std::string decode_manifest_string(std::string_view text);

// InvalidArtifact when the bytes are not UTF-8 or the D, U or Z card is missing.
Result<Manifest> parse_manifest(std::string_view bytes);

// The files of a manifest with its baselines applied, by name (hashless entries of a manifest with a
// baseline remove the name). Reads baseline manifests through `db`.
Result<std::map<std::string, FileEntry>> get_full_file_list(const Manifest& manifest, const Database& db);

// What a new check-in's manifest is built from.
struct CheckInManifestInput {
  std::string_view comment;
  std::string_view date;  // "%Y-%m-%dT%H:%M:%S.mmm", UTC
  // (name, content hash), already in the check-in's sorted order.
  std::vector<std::pair<std::string_view, std::string_view>> files;
  std::optional<std::string_view> parent;  // written exactly as given
  std::string_view branch;                 // the branch name ("trunk" when none was given)
  bool branch_given = false;
  std::string_view content_md5;  // MD5 hex of all file contents concatenated in F card order
  std::string_view author;
};

// The exact manifest text of a new check-in: C, D, F..., P, R, T pair, U, Z, each line ended by "\n".
std::string build_checkin_manifest(const CheckInManifestInput& input);

// The same text in two parts, for a writer that starts on it before the contents' MD5 is known:
// the head (C, D, F..., P) does not use `content_md5`; the tail (R, T pair, U, Z) does, and is given
// the MD5 state fed with the head, for the Z card. Head followed by tail is build_checkin_manifest.
std::string checkin_manifest_head(const CheckInManifestInput& input);
std::string checkin_manifest_tail(const CheckInManifestInput& input, Md5 head_md5);

}  // namespace zq
