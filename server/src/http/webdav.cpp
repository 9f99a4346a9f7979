// The WebDAV endpoint (classes 1 and 2) over each repository's plain-file area: PROPFIND, PROPPATCH
// with dead properties that persist, MKCOL, GET/HEAD with validators and ranges, PUT, DELETE,
// COPY/MOVE, and LOCK/UNLOCK with locks that are granted and shown but never enforced. Every request
// path, Destination and If-header tag is kept inside the share, symbolic links included.
#include "http/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "http/containment.h"
#include "http/dav_locks.h"
#include "http/dav_xml.h"
#include "http/dead_props.h"
#include "http/file_replace.h"
#include "http/mime.h"
#include "http/router.h"
#include "http/url_text.h"
#include "http/webdav_internal.h"
#include "http/xml_writer.h"
#include "log.h"
#include "state.h"

namespace zq::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view webdav_prefix = "/webdav/";
constexpr std::string_view xml_content_type = "application/xml; charset=utf-8";
// Files up to this size are read on the I/O thread when the page cache holds them, and uploads up to
// it that arrived in memory are written there: that costs less than the trip to a blocking worker.
constexpr uint64_t inline_file_bytes = uint64_t{64} << 10;
constexpr std::string_view allowed_methods =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

// The live properties we compute, in the order allprop lists them.
constexpr std::string_view live_properties[] = {"creationdate", "getcontentlength", "getcontenttype",
                                                "getetag",      "getlastmodified",  "lockdiscovery",
                                                "resourcetype", "supportedlock"};

HttpResponse status_only(int status) { return HttpResponse{status, {}, {}}; }

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status); }

// One share: the plain-file area of one repository as this request sees it.
struct Share {
  fs::path root;
  ResolvedRoot resolved_root;  // for judging the request's paths without walking the root again
  std::string prefix;    // "/webdav/" + name, as it appears in URLs
  DeadProperties properties;
  // The resolved root: locks of one share, whatever path reached it. Found out when first needed.
  mutable std::optional<std::string> resolved_name;

  const std::string& lock_key() const {
    if (!resolved_name) {
      std::optional<fs::path> resolved = resolved_root.resolved();
      resolved_name = resolved ? resolved->string() : root.string();
    }
    return *resolved_name;
  }
};

// A resource of the share named by a request: its canonical relative path and its file-system path.
struct Target {
  std::string rel;
  fs::path path;
  // Its status as the containment check saw it on the way (see ResolvedRoot::contains), so that a
  // handler looking at it right away need not look again; empty when the check did not see it.
  std::optional<struct stat> seen;
};

// What the file system says about a resource, symbolic links followed.
struct Meta {
  bool exists = false;
  bool is_dir = false;
  uint64_t size = 0;
  struct timespec mtime {};
  ino_t inode = 0;
};

Meta meta_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Meta{true, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ino};
}

// The resource's status as located: what the containment check saw, else a fresh look.
Meta meta_at(const Target& target) {
  if (!target.seen) return meta_of(target.path);
  const struct stat& st = *target.seen;
  return Meta{true, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ino};
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string etag_of(const Meta& meta) {
  const unsigned long long mtime_ns =
      static_cast<unsigned long long>(meta.mtime.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(meta.mtime.tv_nsec);
  return entity_tag(meta.inode, meta.size, mtime_ns);
}

std::optional<time_t> parse_http_date(std::string_view text) {
  std::tm parts{};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&parts);
}

std::string iso_date(time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string href_of(const Share& share, std::string_view rel, bool is_dir) {
  std::string href = share.prefix + "/" + percent_encode_path(rel);
  if (is_dir && !rel.empty()) href += '/';
  return href;
}

// Whether `path`, with its parent resolved by the file system, is the directory `base` or lies below
// it: a destination reached through a link into the source is inside the source too.
bool resolves_at_or_below(const fs::path& path, const fs::path& base) {
  std::error_code ec;
  const fs::path resolved_base = fs::canonical(base, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(path.parent_path(), ec) / path.filename();
  if (ec) return false;
  return std::mismatch(resolved_base.begin(), resolved_base.end(), resolved.begin(), resolved.end()).first ==
         resolved_base.end();
}

std::string child_rel(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

bool is_at_or_below(std::string_view rel, std::string_view base) {
  if (base.empty()) return true;
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

// The resource a decoded-and-normalised path names, or absent when it lies outside the share.
std::optional<Target> locate_rel(const Share& share, std::string rel) {
  fs::path path = rel.empty() ? share.root : share.root / rel;
  std::optional<struct stat> seen;
  if (!share.resolved_root.contains(rel, &seen)) return std::nullopt;
  return Target{std::move(rel), std::move(path), std::move(seen)};
}

// The resource of a raw (percent-encoded) path below the share prefix.
std::optional<Target> locate_raw(const Share& share, std::string_view raw_rest) {
  std::optional<std::string> rel = normalize_share_path(percent_decode_lossy(raw_rest));
  if (!rel) return std::nullopt;
  return locate_rel(share, std::move(*rel));
}

// The resource a URI (Destination, If-header tag) names. `outside_share` tells a URI of another
// server or share apart from a path that escapes this one.
std::optional<Target> locate_uri(const Share& share, std::string_view uri, bool* other_share = nullptr) {
  std::optional<std::string> path = uri_path_of(uri);
  if (!path) path = std::string(uri);
  std::string_view rest = *path;
  if (rest.starts_with(share.prefix) && (rest.size() == share.prefix.size() || rest[share.prefix.size()] == '/')) {
    return locate_raw(share, rest.substr(share.prefix.size()));
  }
  if (other_share != nullptr) *other_share = true;
  return std::nullopt;
}

enum class Depth { Zero, One, Infinity, Invalid };

Depth depth_of(const HttpRequest& request, Depth fallback) {
  const std::string* value = request.header("Depth");
  if (value == nullptr) return fallback;
  if (*value == "0") return Depth::Zero;
  if (*value == "1") return Depth::One;
  if (value->size() == 8 && header_name_equals(*value, "infinity")) return Depth::Infinity;
  return Depth::Invalid;
}

int status_for_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return 409;
    case EEXIST:
    case EISDIR: return 405;
    case EACCES:
    case EPERM:
    case EROFS: return 403;
    case ENOSPC:
    case EDQUOT:
    case E2BIG:
    case EFBIG: return 507;
    default: return 500;
  }
}

// ---- properties ----

std::string activelock_xml(const Share& share, const ActiveLock& lock) {
  std::string xml = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  xml += lock.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  xml += "</D:lockscope><D:depth>";
  xml += lock.infinite_depth ? "infinity" : "0";
  xml += "</D:depth>";
  if (!lock.owner.empty()) xml += "<D:owner>" + lock.owner + "</D:owner>";
  xml += "<D:timeout>Second-" + std::to_string(lock.timeout_secs) + "</D:timeout>";
  xml += "<D:locktoken><D:href>" + xml_escape_text(lock.token) + "</D:href></D:locktoken>";
  xml += "<D:lockroot><D:href>" + xml_escape_text(href_of(share, lock.root, meta_of(share.root / lock.root).is_dir)) +
         "</D:href></D:lockroot>";
  xml += "</D:activelock>";
  return xml;
}

// The value of a live property of the resource, or absent when it does not have that property.
std::optional<std::string> live_value(const Share& share, const Target& target, const Meta& meta,
                                      std::string_view local) {
  if (local == "creationdate") return iso_date(meta.mtime.tv_sec);
  if (local == "getcontentlength") {
    if (meta.is_dir) return std::nullopt;
    return std::to_string(meta.size);
  }
  if (local == "getcontenttype") {
    if (meta.is_dir) return std::nullopt;
    return std::string(mime_from_ext(target.path.filename().native()));
  }
  if (local == "getetag") return xml_escape_text(etag_of(meta));
  if (local == "getlastmodified") return http_date(meta.mtime.tv_sec);
  if (local == "resourcetype") return meta.is_dir ? "<D:collection/>" : "";
  if (local == "supportedlock") {
    return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
           "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
  }
  if (local == "lockdiscovery") {
    std::string xml;
    for (const ActiveLock& lock : lock_table().covering(share.lock_key(), target.rel)) xml += activelock_xml(share, lock);
    return xml;
  }
  return std::nullopt;
}

bool is_live_name(const XmlName& name) {
  if (name.ns != dav_namespace) return false;
  return std::find(std::begin(live_properties), std::end(live_properties), name.local) != std::end(live_properties);
}

struct Listed {
  Target target;
  Meta meta;
};

// The members of a collection (sorted by name) that lie inside the share and can be reached;
// descends into real directories (not links to them) for infinite depth.
void collect_members(const Share& share, const Target& parent, bool infinite, std::vector<Listed>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(parent.path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<Target> child = locate_rel(share, child_rel(parent.rel, name));
    if (!child) continue;
    Meta meta = meta_at(*child);
    if (!meta.exists) continue;
    // What the containment check saw was reached without a link.
    const bool descend = infinite && meta.is_dir && (child->seen || !is_link(child->path));
    out.push_back(Listed{*child, meta});
    // Descend from the local copy: the listing grows below, which may move its elements.
    if (descend) collect_members(share, *child, infinite, out);
  }
}

void write_propstat(XmlWriter& writer, int status, const std::string& props_xml) {
  writer.open("D:propstat").open("D:prop").raw(props_xml).close();
  writer.text_element("D:status", status_line(status)).close();
}

void write_propfind_response(XmlWriter& writer, const Share& share, const Listed& item, const PropfindRequest& request) {
  // Unreadable dead properties are left out rather than failing the whole listing.
  Result<std::vector<PropertyValue>> loaded = share.properties.load(item.target.rel);
  const std::vector<PropertyValue> dead = loaded ? std::move(*loaded) : std::vector<PropertyValue>{};
  std::string found;
  std::string missing;
  auto append = [](std::string& to, const XmlName& name, std::optional<std::string_view> value) {
    to += value ? property_xml(name, *value) : property_name_xml(name);
  };
  auto dead_value = [&](const XmlName& name) -> const PropertyValue* {
    for (const PropertyValue& p : dead) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  auto add_named = [&](const XmlName& name) {
    if (is_live_name(name)) {
      if (std::optional<std::string> value = live_value(share, item.target, item.meta, name.local)) {
        append(found, name, *value);
        return;
      }
    } else if (const PropertyValue* p = dead_value(name)) {
      append(found, name, p->value);
      return;
    }
    append(missing, name, std::nullopt);
  };

  if (request.kind == PropfindKind::Prop) {
    for (const XmlName& name : request.names) add_named(name);
  } else {
    const bool names_only = request.kind == PropfindKind::PropName;
    for (std::string_view local : live_properties) {
      const XmlName name{std::string(dav_namespace), std::string(local)};
      std::optional<std::string> value = live_value(share, item.target, item.meta, local);
      if (!value) continue;
      append(found, name, names_only ? std::nullopt : std::optional<std::string_view>(*value));
    }
    for (const PropertyValue& p : dead) {
      if (is_live_name(p.name)) continue;
      append(found, p.name, names_only ? std::nullopt : std::optional<std::string_view>(p.value));
    }
    if (request.kind == PropfindKind::AllProp) {
      for (const XmlName& name : request.names) {
        if (is_live_name(name) || dead_value(name) != nullptr) continue;
        append(missing, name, std::nullopt);
      }
    }
  }

  writer.open("D:response").text_element("D:href", href_of(share, item.target.rel, item.meta.is_dir));
  if (!found.empty() || missing.empty()) write_propstat(writer, 200, found);
  if (!missing.empty()) write_propstat(writer, 404, missing);
  writer.close();
}

HttpResponse multistatus(std::string body) {
  return HttpResponse{207, {{"Content-Type", std::string(xml_content_type)}}, std::move(body)};
}

// ---- conditions ----

// Whether an If-Match/If-None-Match list ("*" or entity tags) matches the resource.
bool etag_list_matches(std::string_view list, const Meta& meta, bool weak) {
  if (!meta.exists) return false;
  const std::string etag = etag_of(meta);
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    if (at >= list.size()) break;
    if (list[at] == '*') return true;
    bool is_weak = false;
    if (list.substr(at, 2) == "W/") {
      is_weak = true;
      at += 2;
    }
    if (at >= list.size() || list[at] != '"') return false;
    const size_t close = list.find('"', at + 1);
    if (close == list.npos) return false;
    if ((weak || !is_weak) && list.substr(at, close - at + 1) == etag) return true;
    at = close + 1;
  }
  return false;
}

// HTTP preconditions: 0 to go on, else the status to answer (304 for reads, 412).
int check_http_preconditions(const HttpRequest& request, const Meta& meta, bool is_read) {
  if (const std::string* match = request.header("If-Match")) {
    if (!etag_list_matches(*match, meta, false)) return 412;
  } else if (const std::string* since = request.header("If-Unmodified-Since"); since != nullptr && meta.exists) {
    if (std::optional<time_t> date = parse_http_date(*since); date && meta.mtime.tv_sec > *date) return 412;
  }
  if (const std::string* none = request.header("If-None-Match")) {
    if (etag_list_matches(*none, meta, true)) return is_read ? 304 : 412;
  } else if (const std::string* since = request.header("If-Modified-Since"); since != nullptr && is_read && meta.exists) {
    if (std::optional<time_t> date = parse_http_date(*since); date && meta.mtime.tv_sec <= *date) return 304;
  }
  return 0;
}

// Evaluates the If header against the lock table and the resources' entity tags: 0 when it is
// absent or true, 400 when it is malformed, 412 when no list holds. Never refuses for want of a
// lock token: locks are not enforced.
int check_if_header(const HttpRequest& request, const Share& share, const Target& target) {
  const std::string* value = request.header("If");
  if (value == nullptr) return 0;
  Result<std::vector<IfList>> lists = parse_if_header(*value);
  if (!lists) return 400;
  for (const IfList& list : *lists) {
    std::optional<Target> resource = list.resource ? locate_uri(share, *list.resource) : std::optional<Target>(target);
    if (!resource) continue;
    const Meta meta = meta_of(resource->path);
    const std::vector<ActiveLock> locks = lock_table().covering(share.lock_key(), resource->rel);
    bool holds = true;
    for (const IfCondition& condition : list.conditions) {
      bool match = false;
      if (condition.is_etag) {
        match = meta.exists && condition.value == etag_of(meta);
      } else {
        match = std::any_of(locks.begin(), locks.end(), [&](const ActiveLock& lock) { return lock.token == condition.value; });
      }
      if (condition.negated) match = !match;
      if (!match) {
        holds = false;
        break;
      }
    }
    if (holds) return 0;
  }
  return 412;
}

// ---- methods ----

HttpResponse handle_propfind(const HttpRequest& request, const std::string& body, const Share& share,
                             const Target& target) {
  const Depth depth = depth_of(request, Depth::Infinity);
  if (depth == Depth::Invalid) return status_only(400);
  Result<PropfindRequest> parsed = parse_propfind(body);
  if (!parsed) return status_only(400);
  const Meta meta = meta_at(target);
  if (!meta.exists) return status_only(404);

  std::vector<Listed> items{Listed{target, meta}};
  if (meta.is_dir && depth != Depth::Zero) collect_members(share, target, depth == Depth::Infinity, items);
  XmlWriter writer;
  writer.open("D:multistatus", {{"xmlns:D", "DAV:"}});
  for (const Listed& item : items) write_propfind_response(writer, share, item, *parsed);
  return multistatus(writer.finish());
}

HttpResponse handle_proppatch(const HttpRequest& request, const std::string& body, const Share& share,
                              const Target& target) {
  const Meta meta = meta_of(target.path);
  if (!meta.exists) return status_only(404);
  if (int status = check_if_header(request, share, target)) return status_only(status);
  Result<std::vector<PropertyChange>> changes = parse_propertyupdate(body);
  if (!changes) return status_only(400);

  // All or nothing: a change of a computed property fails, and with it every other change.
  const bool refused = std::any_of(changes->begin(), changes->end(),
                                   [](const PropertyChange& c) { return is_live_name(c.property.name); });
  int applied_status = 200;
  if (!refused) {
    Result<std::vector<PropertyValue>> loaded = share.properties.load(target.rel);
    if (!loaded) {
      applied_status = 500;
    } else {
      std::vector<PropertyValue> properties = std::move(*loaded);
      for (const PropertyChange& change : *changes) {
        std::erase_if(properties, [&](const PropertyValue& p) { return p.name == change.property.name; });
        if (!change.remove) properties.push_back(change.property);
      }
      if (Status saved = share.properties.save(target.rel, properties); !saved) {
        applied_status = status_for_error(saved.error().code()) == 507 ? 507 : 500;
      }
    }
  }

  XmlWriter writer;
  writer.open("D:multistatus", {{"xmlns:D", "DAV:"}});
  writer.open("D:response").text_element("D:href", href_of(share, target.rel, meta.is_dir));
  std::vector<std::pair<int, std::string>> groups;
  for (const PropertyChange& change : *changes) {
    const int status = !refused ? applied_status : is_live_name(change.property.name) ? 403 : 424;
    const std::string text = property_name_xml(change.property.name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == status; });
    if (group == groups.end()) {
      groups.emplace_back(status, text);
    } else {
      group->second += text;
    }
  }
  for (const auto& [status, props] : groups) write_propstat(writer, status, props);
  writer.close();
  return multistatus(writer.finish());
}

HttpResponse handle_mkcol(const HttpRequest& request, const std::string& body, const Share& share,
                          const Target& target) {
  if (!body.empty()) return status_only(415);
  if (int status = check_if_header(request, share, target)) return status_only(status);
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) == 0) return status_only(405);
  if (::mkdir(target.path.c_str(), 0777) != 0) return status_only(status_for_error(errno));
  return status_only(201);
}

std::string directory_page(const Share& share, const Target& target) {
  std::vector<Listed> items;
  collect_members(share, target, false, items);
  const std::string title = "Index of " + href_of(share, target.rel, true);
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + xml_escape_text(title) +
                     "</title></head><body><h1>" + xml_escape_text(title) + "</h1><ul>";
  if (!target.rel.empty()) html += "<li><a href=\"../\">../</a></li>";
  for (const Listed& item : items) {
    std::string name = item.target.path.filename().native();
    if (item.meta.is_dir) name += '/';
    html += "<li><a href=\"" + xml_escape_attribute(href_of(share, item.target.rel, item.meta.is_dir)) + "\">" +
            xml_escape_text(name) + "</a></li>";
  }
  return html + "</ul></body></html>\n";
}

// A single "bytes=" range of a file of `size` bytes as [first, last]; absent when the header asks
// for something else (several ranges, other units), which is answered with the whole file.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool satisfiable = true;
};

std::optional<ByteRange> parse_range(std::string_view value, uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != value.npos) return std::nullopt;
  const size_t dash = value.find('-');
  if (dash == value.npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  std::string_view first_text = value.substr(0, dash);
  std::string_view last_text = value.substr(dash + 1);
  ByteRange range;
  if (first_text.empty()) {
    std::optional<uint64_t> suffix = number(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
    range.first = size - std::min(*suffix, size);
    range.last = size - 1;
    return range;
  }
  std::optional<uint64_t> first = number(first_text);
  if (!first) return std::nullopt;
  std::optional<uint64_t> last = last_text.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(last_text);
  if (!last || *last < *first) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  return ByteRange{*first, std::min(*last, size - 1), true};
}

// The ETag and Last-Modified headers of a file.
HttpHeaders validators_of(const std::string& etag, const Meta& meta) {
  HttpHeaders validators;
  validators.reserve(2);
  validators.emplace_back("ETag", etag);
  validators.emplace_back("Last-Modified", http_date(meta.mtime.tv_sec));
  return validators;
}

// The answer to a GET or HEAD of a file whose content is `body`: the whole of it, or the one range
// asked for.
HttpResponse file_answer(const HttpRequest& request, std::string_view file_name, const std::string& etag,
                         HttpHeaders validators, std::string body) {
  HttpResponse response{200, {}, {}};
  response.headers.reserve(validators.size() + 3);
  response.headers.emplace_back("Content-Type", mime_from_ext(file_name));
  for (auto& header : validators) response.headers.push_back(std::move(header));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  const std::string* range_header = request.header("Range");
  const std::string* if_range = request.header("If-Range");
  if (range_header != nullptr && (if_range == nullptr || *if_range == etag)) {
    if (std::optional<ByteRange> range = parse_range(*range_header, body.size())) {
      if (!range->satisfiable) {
        return HttpResponse{416, {{"Content-Range", "bytes */" + std::to_string(body.size())}}, {}};
      }
      response.status = 206;
      response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                         std::to_string(range->last) + "/" + std::to_string(body.size()));
      body = body.substr(range->first, range->last - range->first + 1);
    }
  }
  response.body = std::move(body);
  return response;
}

// A GET or HEAD as far as it can go without waiting: small files the page cache holds are answered
// at once; directory pages and other files are read on a blocking worker. With `open_from_root`, a
// file the containment check walked to is opened from the share root's open directory.
Answer start_get(const HttpRequest& request, const Share& share, const Target& target, bool open_from_root = true) {
  const Meta meta = meta_at(target);
  if (!meta.exists) return Answer::now(status_only(404));
  std::string etag = etag_of(meta);
  if (meta.is_dir) {
    return Answer::later([share, target] {
      return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, directory_page(share, target)};
    });
  }
  HttpHeaders validators = validators_of(etag, meta);
  if (int status = check_http_preconditions(request, meta, true)) {
    return Answer::now(HttpResponse{status, status == 304 ? validators : HttpHeaders{}, {}});
  }
  if (meta.size <= inline_file_bytes) {
    std::optional<std::string> body;
    Fd fd;
    if (open_from_root && target.seen && S_ISREG(target.seen->st_mode)) {
      // Opened the way the check walked, so the kernel need not walk the root's path again, and a
      // component swapped for a link since the check is refused rather than followed; the path is
      // then judged afresh.
      Result<int> opened = share.resolved_root.open_below(target.rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (!opened && is_refused_below(opened.error())) {
        std::optional<Target> again = locate_rel(share, target.rel);
        if (!again) return Answer::now(status_only(403));
        return start_get(request, share, *again, false);
      }
      if (opened) {
        fd.reset(*opened);
        body = read_cached_file(fd.get(), inline_file_bytes, &*target.seen);
      } else {
        body = read_cached_file(target.path, inline_file_bytes, &*target.seen);
      }
    } else {
      body = read_cached_file(target.path, inline_file_bytes, target.seen ? &*target.seen : nullptr);
    }
    if (body) {
      return Answer::now(
          file_answer(request, target.path.filename().native(), etag, std::move(validators), std::move(*body)),
          std::move(fd));
    }
  }
  return Answer::later([&request, target, etag = std::move(etag), validators = std::move(validators)] {
    // A read that fails part of the way answers with what was read.
    WholeFile file = read_whole_file(target.path);
    if (!file.opened) return status_only(status_for_error(file.error->code()) == 403 ? 403 : 500);
    return file_answer(request, target.path.filename().native(), etag, validators, std::move(file.bytes));
  });
}

// `release_later`: see replace_file.
HttpResponse handle_put(const HttpRequest& request, const Share& share, const Target& target,
                        std::shared_ptr<void>* release_later = nullptr) {
  const Meta meta = meta_at(target);
  if (meta.is_dir) return status_only(405);
  if (int status = check_if_header(request, share, target)) return status_only(status);
  if (int status = check_http_preconditions(request, meta, false)) return status_only(status);
  // A file right in the share has the share root, a directory by now, for its parent.
  const bool in_root = target.rel.find('/') == std::string::npos;
  if (!in_root && !meta_of(target.path.parent_path()).is_dir) return status_only(409);
  // An upload that broke off must not replace the file with what little arrived.
  if (request.body_error) return status_only(400);

  const fs::path spooled = request.body_file.value_or(std::string());
  struct stat st {};
  Result<uint64_t> written =
      replace_file(target.path, FileBody{request.body, request.body_file ? &spooled : nullptr}, &st, release_later);
  if (!written) return status_only(status_for_error(written.error().code()));
  const Meta now{true, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ino};
  return HttpResponse{meta.exists ? 204 : 201, {{"ETag", etag_of(now)}}, {}};
}

// Removes a resource with everything below it, and its dead properties. Locks stay until they are
// unlocked or expire: they belong to the URL and, not being enforced, hold nothing back.
Status remove_resource(const Share& share, const Target& target) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs::remove_all(target.path, ec);
  } else {
    fs::remove(target.path, ec);
  }
  if (ec) return ZelkQuarvelError::io(ec.value());
  (void)share.properties.removed(target.rel);
  return {};
}

HttpResponse handle_delete(const HttpRequest& request, const Share& share, const Target& target) {
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) != 0) return status_only(404);
  if (target.rel.empty()) return status_only(403);
  if (int status = check_if_header(request, share, target)) return status_only(status);
  if (S_ISDIR(st.st_mode) && depth_of(request, Depth::Infinity) != Depth::Infinity) return status_only(400);
  if (Status removed = remove_resource(share, target); !removed) return status_only(status_for_error(removed.error().code()));
  return status_only(204);
}

// One step of a copy: a directory to make (with the source's mode and attributes) or a file to copy.
struct CopyStep {
  fs::path from;
  fs::path to;
  bool is_dir;
};

// Plans the copy of `from` to `to` in the order it is carried out. The whole copy is planned before
// anything is made, so that nothing the copy makes becomes part of it. Members that lead outside the
// share are left out, and so are members that lead back to a directory being copied (a link to it
// or to a directory above it), which would otherwise be copied into themselves without end.
void plan_copy(const Share& share, const Target& from, const Target& to, bool infinite,
               std::vector<std::pair<dev_t, ino_t>>& ancestors, std::vector<CopyStep>& plan) {
  struct stat st {};
  const bool is_dir = ::stat(from.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  plan.push_back(CopyStep{from.path, to.path, is_dir});
  if (!is_dir || !infinite) return;
  ancestors.emplace_back(st.st_dev, st.st_ino);
  std::vector<Listed> members;
  collect_members(share, from, false, members);
  for (const Listed& member : members) {
    struct stat member_st {};
    const bool leads_back = member.meta.is_dir && ::stat(member.target.path.c_str(), &member_st) == 0 &&
                            std::find(ancestors.begin(), ancestors.end(),
                                      std::pair(member_st.st_dev, member_st.st_ino)) != ancestors.end();
    if (leads_back) continue;
    const std::string name = member.target.rel.substr(from.rel.empty() ? 0 : from.rel.size() + 1);
    plan_copy(share, member.target, Target{child_rel(to.rel, name), to.path / name, std::nullopt}, true,
              ancestors, plan);
  }
  ancestors.pop_back();
}

// Copies `from` to the new resource `to`: a file with its content, a directory with its members when
// `infinite` (see plan_copy for the members left out). Mode and dead properties come along.
Status copy_resource(const Share& share, const Target& from, const Target& to, bool infinite) {
  std::vector<CopyStep> plan;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  plan_copy(share, from, to, infinite, ancestors, plan);
  for (const CopyStep& step : plan) {
    if (!step.is_dir) {
      Result<uint64_t> copied = copy_file_replacing(step.from, step.to);
      if (!copied) return copied.error();
      continue;
    }
    if (::mkdir(step.to.c_str(), 0777) != 0) return ZelkQuarvelError::io(errno);
    if (Status copied = copy_mode_and_attributes(step.from, step.to); !copied) return copied;
  }
  return {};
}

HttpResponse handle_copy_move(const HttpRequest& request, const Share& share, const Target& source, bool is_move) {
  const std::string* destination_header = request.header("Destination");
  if (destination_header == nullptr) return status_only(400);
  bool other_share = false;
  std::optional<Target> destination = locate_uri(share, *destination_header, &other_share);
  if (!destination) return status_only(other_share ? 502 : 403);

  const Meta meta = meta_of(source.path);
  if (!meta.exists) return status_only(404);
  const Depth depth = depth_of(request, Depth::Infinity);
  if (depth == Depth::Invalid || depth == Depth::One || (is_move && depth != Depth::Infinity)) return status_only(400);
  const std::string* overwrite_header = request.header("Overwrite");
  if (overwrite_header != nullptr && *overwrite_header != "T" && *overwrite_header != "F") return status_only(400);
  const bool overwrite = overwrite_header == nullptr || *overwrite_header == "T";

  if (destination->rel == source.rel) return status_only(403);
  if (destination->rel.empty() || (source.rel.empty() && is_move)) return status_only(403);
  if (meta.is_dir && (is_at_or_below(destination->rel, source.rel) ||
                      resolves_at_or_below(destination->path, source.path))) {
    return status_only(409);
  }
  if (int status = check_if_header(request, share, source)) return status_only(status);
  if (!meta_of(destination->path.parent_path()).is_dir) return status_only(409);

  struct stat st {};
  const bool replaced = ::lstat(destination->path.c_str(), &st) == 0;
  if (replaced) {
    if (!overwrite) return status_only(412);
    if (Status removed = remove_resource(share, *destination); !removed) {
      return status_only(status_for_error(removed.error().code()));
    }
  }
  if (is_move) {
    if (::rename(source.path.c_str(), destination->path.c_str()) != 0) return status_only(status_for_error(errno));
    (void)share.properties.moved(source.rel, destination->rel);
  } else {
    if (Status copied = copy_resource(share, source, *destination, depth == Depth::Infinity); !copied) {
      return status_only(status_for_error(copied.error().code()));
    }
    (void)share.properties.copied(source.rel, destination->rel);
  }
  return status_only(replaced ? 204 : 201);
}

HttpResponse lock_answer(int status, const Share& share, const ActiveLock& lock, bool with_token_header) {
  XmlWriter writer;
  writer.open("D:prop", {{"xmlns:D", "DAV:"}}).open("D:lockdiscovery").raw(activelock_xml(share, lock));
  HttpResponse response{status, {{"Content-Type", std::string(xml_content_type)}}, writer.finish()};
  if (with_token_header) response.headers.emplace_back("Lock-Token", "<" + lock.token + ">");
  return response;
}

HttpResponse handle_lock(const HttpRequest& request, const std::string& body, const Share& share,
                         const Target& target) {
  const uint64_t timeout = lock_timeout_secs(request.header("Timeout"));
  if (body.find_first_not_of(" \t\r\n") == body.npos) {
    // A refresh names its lock in the If header.
    const std::string* if_header = request.header("If");
    if (if_header == nullptr) return status_only(400);
    Result<std::vector<IfList>> lists = parse_if_header(*if_header);
    if (!lists) return status_only(400);
    for (const IfList& list : *lists) {
      for (const IfCondition& condition : list.conditions) {
        if (condition.negated || condition.is_etag) continue;
        if (std::optional<ActiveLock> lock = lock_table().refresh(share.lock_key(), condition.value, timeout)) {
          return lock_answer(200, share, *lock, false);
        }
      }
    }
    return status_only(412);
  }

  Result<LockRequest> lock_request = parse_lockinfo(body);
  if (!lock_request) return status_only(400);
  const Depth depth = depth_of(request, Depth::Infinity);
  if (depth == Depth::Invalid || depth == Depth::One) return status_only(400);
  if (int status = check_if_header(request, share, target)) return status_only(status);

  int status = 200;
  if (!meta_of(target.path).exists) {
    // Locking an unmapped URL makes an empty resource there.
    if (!meta_of(target.path.parent_path()).is_dir) return status_only(409);
    Result<uint64_t> created = replace_file(target.path, FileBody{});
    if (!created) return status_only(status_for_error(created.error().code()));
    status = 201;
  }
  ActiveLock lock = lock_table().create(share.lock_key(), target.rel, lock_request->exclusive,
                                        depth == Depth::Infinity, lock_request->owner, timeout);
  return lock_answer(status, share, lock, true);
}

HttpResponse handle_unlock(const HttpRequest& request, const Share& share) {
  const std::string* token = request.header("Lock-Token");
  if (token == nullptr) return status_only(400);
  std::string_view value = *token;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() < 2 || value.front() != '<' || value.back() != '>') return status_only(400);
  // Every UNLOCK succeeds, whether or not the lock is (still) known.
  lock_table().remove(share.lock_key(), value.substr(1, value.size() - 2));
  return status_only(204);
}

std::string read_spooled_body(const HttpRequest& request) {
  if (!request.body_file) return request.body;
  std::ifstream in(*request.body_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void append_hex(std::string& out, unsigned long long value) {
  char digits[16];
  out.append(digits, std::to_chars(digits, std::end(digits), value, 16).ptr);
}

}  // namespace

std::string entity_tag(unsigned long long inode, unsigned long long size, unsigned long long mtime_ns) {
  std::string tag;
  tag.reserve(3 * 16 + 4);
  tag.push_back('"');
  append_hex(tag, inode);
  tag.push_back('-');
  append_hex(tag, size);
  tag.push_back('-');
  append_hex(tag, mtime_ns);
  tag.push_back('"');
  return tag;
}

std::string http_date(time_t seconds) {
  // Formatting costs more than the rest of a small GET, and a file's date comes back request after
  // request: each thread keeps the last one.
  thread_local std::optional<time_t> last_seconds;
  thread_local std::string last_text;
  if (last_seconds == seconds) return last_text;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  last_text = text;
  last_seconds = seconds;
  return last_text;
}

std::optional<std::string> uri_path_of(std::string_view text) {
  static constexpr std::string_view not_in_uris = " \"<>\\^`{|}\t";
  if (text.empty() || text.find_first_of(not_in_uris) != text.npos) return std::nullopt;
  std::string_view path;
  if (text.front() == '/') {
    path = text;
  } else {
    const size_t scheme_end = text.find("://");
    if (scheme_end == text.npos || scheme_end == 0) return std::nullopt;
    for (char c : text.substr(0, scheme_end)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    const size_t path_start = text.find_first_of("/?#", scheme_end + 3);
    if (path_start == scheme_end + 3) return std::nullopt;  // no authority
    path = path_start == text.npos ? std::string_view() : text.substr(path_start);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? std::string("/") : std::string(path);
}

std::string rewrite_destination(std::string_view value) {
  std::string text = uri_path_of(value).value_or(std::string(value));
  if (size_t at = text.find(webdav_prefix); at != text.npos) text.erase(0, at);
  return text;
}

std::optional<std::string> normalize_share_path(std::string_view decoded) {
  std::vector<std::string_view> segments;
  while (!decoded.empty()) {
    const size_t slash = decoded.find('/');
    std::string_view segment = decoded.substr(0, slash);
    decoded = slash == decoded.npos ? std::string_view() : decoded.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string rel;
  for (std::string_view segment : segments) {
    if (!rel.empty()) rel += '/';
    rel += segment;
  }
  return rel;
}

namespace {

// The share a request names, with the rest of its path (raw, from the "/" after the name on).
struct OpenedShare {
  Share share;
  std::string_view rest;
};

// Returned on an I/O thread when the registry is busy: the request goes to a blocking worker instead.
struct RegistryBusy {};

// The repository a request names, known to the registry, with its share root (which may not exist
// yet) and the rest of the path (raw, from the "/" after the name on).
struct NamedShare {
  std::string name;
  std::string root;
  std::string_view rest;
};

// The first steps every WebDAV request begins with: the repository name taken from the URL, the
// registry asked for it. A response when one of them fails. With `no_wait` (on an I/O thread) a
// registry that is not free at once gives RegistryBusy.
std::variant<HttpResponse, NamedShare, RegistryBusy> name_share(std::string_view path, ServerState& state,
                                                                bool no_wait) {
  std::string_view rest = path.size() >= webdav_prefix.size() ? path.substr(webdav_prefix.size()) : std::string_view();
  const size_t slash = rest.find('/');
  std::string name(rest.substr(0, slash));
  rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (name.empty()) return HttpResponse{400, {}, "Missing reponame in WebDAV path"};
  if (no_wait) {
    std::optional<Result<std::shared_ptr<Repository>>> found = state.try_get_repo(name);
    if (!found) return RegistryBusy{};
    if (!*found) return HttpResponse{404, {}, "Repository '" + name + "' not found"};
  } else if (!state.get_repo(name)) {
    return HttpResponse{404, {}, "Repository '" + name + "' not found"};
  }
  std::string root = state.get_repo_webdav_dir(name);
  return NamedShare{std::move(name), std::move(root), rest};
}

// The share of a named repository, its root made. A response when that fails.
std::variant<HttpResponse, OpenedShare> open_share(NamedShare named) {
  fs::path root(std::move(named.root));
  // Mostly the root is there already, and then it needs no making.
  std::optional<ResolvedRoot> resolved_root = ResolvedRoot::of_directory(root);
  if (!resolved_root) {
    if (Status made = make_directories(root); !made) {
      return HttpResponse{500, {}, "Failed to prepare WebDAV root for '" + named.name + "': " + made.error().message()};
    }
    resolved_root.emplace(root);
  }
  DeadProperties properties(root);
  return OpenedShare{Share{std::move(root), std::move(*resolved_root), std::string(webdav_prefix) + named.name,
                           std::move(properties), std::nullopt},
                     named.rest};
}

// The steps every WebDAV request begins with: name_share, then open_share.
std::variant<HttpResponse, OpenedShare> open_share(std::string_view path, ServerState& state) {
  std::variant<HttpResponse, NamedShare, RegistryBusy> named = name_share(path, state, /*no_wait=*/false);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&named)) return std::move(*refused);
  return open_share(std::move(std::get<NamedShare>(named)));
}

// A GET or HEAD of a small file the page cache holds, by a path that has neither a symbolic link nor
// "..", root included: such a path needs no walk to be judged in the share. Absent whenever the path
// is not of that shape or the file not like that; the request then takes the usual way.
std::optional<Answer> start_small_read(const HttpRequest& request, const NamedShare& named) {
  std::optional<std::string> rel = normalize_share_path(percent_decode_lossy(named.rest));
  if (!rel || rel->empty()) return std::nullopt;
  std::optional<OpenedFile> file = open_small_file_without_links(named.root, *rel, inline_file_bytes);
  if (!file) return std::nullopt;
  const struct stat& st = file->st;
  const Meta meta{true, false, static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ino};
  std::string etag = etag_of(meta);
  HttpHeaders validators = validators_of(etag, meta);
  if (int status = check_http_preconditions(request, meta, true)) {
    return Answer::now(HttpResponse{status, status == 304 ? validators : HttpHeaders{}, {}});
  }
  std::optional<std::string> body = read_cached_file(file->fd.get(), inline_file_bytes, &file->st);
  if (!body) return std::nullopt;
  // The path leads to a regular file, so it ends in the file's name.
  const std::string_view name = std::string_view(*rel).substr(rel->rfind('/') + 1);
  return Answer::now(file_answer(request, name, etag, std::move(validators), std::move(*body)), std::move(file->fd));
}

}  // namespace

HttpResponse handle_webdav(const HttpRequest& original, const std::shared_ptr<ServerState>& state) {
  std::variant<HttpResponse, OpenedShare> opened = open_share(request_path(original.target), *state);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&opened)) return std::move(*refused);
  const Share& share = std::get<OpenedShare>(opened).share;
  const std::string_view rest = std::get<OpenedShare>(opened).rest;

  // Only COPY and MOVE need a request of their own, with the Destination header rewritten.
  HttpRequest rewritten;
  const HttpRequest* chosen = &original;
  if (original.method == "COPY" || original.method == "MOVE") {
    if (const std::string* destination = original.header("Destination")) {
      const bool visible = std::all_of(destination->begin(), destination->end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t';
      });
      if (visible) {
        const std::string old_value = *destination;
        std::string new_value = rewrite_destination(old_value);
        rewritten = original;
        chosen = &rewritten;
        for (auto& [key, value] : rewritten.headers) {
          if (header_name_equals(key, "Destination")) value = new_value;
        }
        log_line("[WebDAV] Rewrote Destination header: " + old_value + " -> " + new_value);
      }
    }
  }

  const HttpRequest& request = *chosen;
  std::optional<Target> target = locate_raw(share, rest);
  if (!target) return status_only(403);
  const std::string& method = request.method;
  if (method == "GET" || method == "HEAD") return complete(start_get(request, share, *target));
  if (method == "PUT") return handle_put(request, share, *target);
  if (method == "DELETE") return handle_delete(request, share, *target);
  if (method == "COPY" || method == "MOVE") return handle_copy_move(request, share, *target, method == "MOVE");
  if (method == "UNLOCK") return handle_unlock(request, share);

  // The remaining methods take an XML body (or none); a body that could not be read counts as empty.
  const std::string body = request.body_error ? std::string() : read_spooled_body(request);
  if (method == "PROPFIND") return handle_propfind(request, body, share, *target);
  if (method == "PROPPATCH") return handle_proppatch(request, body, share, *target);
  if (method == "MKCOL") return handle_mkcol(request, body, share, *target);
  if (method == "LOCK") return handle_lock(request, body, share, *target);
  return HttpResponse{405, {{"Allow", std::string(allowed_methods)}}, {}};
}

Answer start_webdav(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  // Reads, and uploads small enough to have arrived in memory, are done here as far as they need no
  // waiting; every other method on a blocking worker.
  const bool is_read = request.method == "GET" || request.method == "HEAD";
  const bool is_small_put =
      request.method == "PUT" && !request.body_file && request.body.size() <= inline_file_bytes;
  if (!is_read && !is_small_put) return Answer::later([&request, state] { return handle_webdav(request, state); });

  std::variant<HttpResponse, NamedShare, RegistryBusy> named =
      name_share(request_path(request.target), *state, /*no_wait=*/true);
  if (HttpResponse* refused = std::get_if<HttpResponse>(&named)) return Answer::now(std::move(*refused));
  if (std::holds_alternative<RegistryBusy>(named)) {
    return Answer::later([&request, state] { return handle_webdav(request, state); });
  }
  if (is_read) {
    if (std::optional<Answer> answered = start_small_read(request, std::get<NamedShare>(named))) {
      return std::move(*answered);
    }
  }
  std::variant<HttpResponse, OpenedShare> opened = open_share(std::move(std::get<NamedShare>(named)));
  if (HttpResponse* refused = std::get_if<HttpResponse>(&opened)) return Answer::now(std::move(*refused));
  const Share& share = std::get<OpenedShare>(opened).share;
  std::optional<Target> target = locate_raw(share, std::get<OpenedShare>(opened).rest);
  if (!target) return Answer::now(status_only(403));
  if (is_read) return start_get(request, share, *target);
  std::shared_ptr<void> replaced;
  HttpResponse response = handle_put(request, share, *target, &replaced);
  return Answer::now(std::move(response), std::move(replaced));
}

}  // namespace zq::server
