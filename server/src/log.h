// Log lines go to standard error, one write per line, so lines from different threads never mix.
#pragma once

#include <initializer_list>
#include <string_view>

namespace zq::server {

// Writes `line` followed by a newline with a single write.
void log_line(std::string_view line);
// Writes the parts one after the other as one line, followed by a newline, with a single write.
void log_line(std::initializer_list<std::string_view> parts);

}  // namespace zq::server
