// Content types of plain files, told by their file-name extension.
#pragma once

#include <string_view>

namespace zq::server {

// The content type for `file_name` (a name or a "/"-separated path: only its last component counts)
// by its extension, the text after the last "." compared after ASCII lower-casing. A name whose only
// "." is its first character, and a name without ".", have no extension. Unknown extensions and
// names without one give "application/octet-stream".
std::string_view mime_from_ext(std::string_view file_name);

}  // namespace zq::server
