// The header of a response, written out the way the HTTP library's writer does it, in one string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace zq::server {

// Whether a response of this status carries no body (nor a Content-Length).
inline bool is_bodiless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The header of `response` for a request of HTTP version `version` (10 for 1.0, 11 for 1.1) on a
// connection that stays open or not: the status line with `reason`, the response's headers in their
// order (values without the blanks around them), the Connection header the version needs for that,
// the Content-Length of the body (none for a bodiless status), and the empty line. Exactly what the
// library writes for the same response. Absent when the response sets its own framing (a Connection,
// Content-Length or Transfer-Encoding header), has a status past 999 or a header larger than the
// library takes: the library then writes it. `more_lines`, header lines written out already ("Name:
// value" and CRLF each, none of them framing), follow the response's own headers as if they were
// its last ones.
std::optional<std::string> response_head(const HttpResponse& response, std::string_view reason,
                                         unsigned version, bool keep_alive, std::string_view more_lines = {});

}  // namespace zq::server
