// The metadata file "repo.toml" kept beside a repository database: a flat TOML table of strings
// describing the repository for people. The server writes it and never relies on what it says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zq {

// One repository's metadata, fields in the order they are written.
struct RepoMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> created_at;  // RFC 3339 UTC with "+00:00"
  std::string default_branch = "trunk";

  // Metadata for a repository created now: no description or owner, created_at the current UTC time,
  // default branch "trunk".
  static RepoMetadata create(std::string name);
};

// Why writing the metadata file failed.
struct MetadataError {
  enum class Kind {
    Io,         // creating the parent directory or writing the file failed
    Serialize,  // the metadata could not be turned into TOML text
  };
  Kind kind;
  std::string detail;  // the underlying error's text
  int os_errno = 0;    // for Io: the OS error number

  // "io error: " or "toml serialize error: " followed by `detail`.
  std::string text() const;
};

// Writes `meta` to the file at `path` (the full path of "repo.toml"), creating missing parent
// directories and replacing any previous content. One `key = "value"` line per present field. Returns
// the error, or nothing on success. A failed write may leave a partial file behind.
[[nodiscard]] std::optional<MetadataError> write_metadata(const std::filesystem::path& path,
                                                          const RepoMetadata& meta);

}  // namespace zq
