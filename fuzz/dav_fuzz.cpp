// Fuzz target for the WebDAV inputs that do not need a share on disk: the XML request bodies, the
// Destination header and request paths after percent-decoding. The first byte picks the reader.
// Besides crashes and sanitizer findings it checks that a canonical share path can never climb out
// of the share and that decoded text is always UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/dav_xml.h"
#include "http/url_text.h"
#include "http/webdav_internal.h"
#include "zelk_quarvel/utf8.h"

namespace {

using zq::fuzz::check;

// A canonical share path: no leading or trailing "/", no empty, "." or ".." segment.
bool is_canonical(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)zq::server::parse_propfind(input);
      break;
    case 1:
      (void)zq::server::parse_propertyupdate(input);
      break;
    case 2:
      (void)zq::server::parse_lockinfo(input);
      break;
    case 3: {
      // A Destination header as a client sends it, then the path the handler goes on with.
      const std::string rewritten = zq::server::rewrite_destination(input);
      const std::string decoded = zq::server::percent_decode_lossy(rewritten);
      check(zq::is_valid_utf8(decoded), "decoded destination is UTF-8");
      if (std::optional<std::string> path = zq::server::normalize_share_path(decoded))
        check(is_canonical(*path), "destination path is canonical");
      (void)zq::server::uri_path_of(input);
      break;
    }
    case 4: {
      // A request path, decoded once and, as a double-encoding attack would hope, twice.
      const std::string once = zq::server::percent_decode_lossy(input);
      check(zq::is_valid_utf8(once), "decoded path is UTF-8");
      if (std::optional<std::string> path = zq::server::normalize_share_path(once)) {
        check(is_canonical(*path), "request path is canonical");
        const std::string encoded = zq::server::percent_encode_path(*path);
        check(zq::server::percent_decode_lossy(encoded) == *path, "encoded path decodes back");
      }
      const std::string twice = zq::server::percent_decode_lossy(once);
      if (std::optional<std::string> path = zq::server::normalize_share_path(twice))
        check(is_canonical(*path), "twice-decoded path is canonical");
      break;
    }
  }
  return 0;
}
