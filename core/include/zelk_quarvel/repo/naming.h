// Repository names: the rules that turn free text or a file-system path into the name a repository
// is registered, stored and addressed under, plus the UTF-8 checks the registry and discovery share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zelk_quarvel/utf8.h"  // is_valid_utf8, for the registry and discovery

namespace zq {

// The canonical repository name for `text`: only a-z, 0-9 and "_", ASCII letters lower-cased, every
// run of other characters (punctuation, spaces, controls, any non-ASCII character) turned into one
// "_", no leading or trailing "_" and never two "_" in a row. The result may be empty; callers that
// need a usable name must check for that.
std::string normalize_repo_name(std::string_view text);

// A name guessed from a database or directory path: the parent directory's name when the path has an
// ordinary parent component, else the last component without its extension, else "unknown". The
// guess is normalised; when normalising leaves nothing, the guess is returned as it was. Never fails.
std::string derive_repo_name(const std::filesystem::path& path);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart), for
// showing a path or name that may not be UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zq
