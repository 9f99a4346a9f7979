// Dead WebDAV properties: extended attributes, with a hidden per-share store as the fallback.
#include "http/dead_props.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "http/file_replace.h"
#include "json.h"

namespace zq::server {

namespace {

using Index = std::map<std::string, std::vector<PropertyValue>>;

// One mutex serves the whole process, not one per object: DeadProperties objects are cheap and
// several may name the same store file, so a member mutex would not keep them apart.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Decides in load and save whether to fall through to the hidden store; errors other than these
// two are returned to the caller.
bool attributes_unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Whether `rel` is `base` or lies below it.
bool is_at_or_below(std::string_view rel, std::string_view base) {
  // The empty path is the share root, so everything lies below it; the separator test below could
  // not show that.
  if (base.empty()) return true;
  // The separator keeps siblings apart: "d/e" is below "d", "dx" is not. The size comparison comes
  // first so that the index stays inside `rel`.
  return rel == base || (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

// A store that does not exist yet reads as an empty index, so the first save needs no special
// case. Callers hold store_mutex().
Result<Index> read_index(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Index{};
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  Index index;
  if (const Json* json = std::get_if<Json>(&parsed); json != nullptr && json->is_object()) {
    for (const auto& [rel, encoded] : json->items()) {
      if (!encoded.is_string()) continue;
      // Each entry is a string that itself contains JSON, in the same encoding as the attribute.
      // An entry that does not decode is skipped without costing the others.
      if (auto properties = decode_dead_properties(encoded.get<std::string>())) index[rel] = std::move(*properties);
    }
  }
  return index;
}

Status write_index(const std::filesystem::path& path, const Index& index) {
  // An empty index is kept as no file at all, which lets moved, copied and removed return early.
  if (index.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  Json json = Json::object();
  for (const auto& [rel, properties] : index) json[rel] = encode_dead_properties(properties);
  const std::string text = dump_json(json);
  // Goes through a temporary file and a rename, so the old store stays whole until the new text is
  // complete.
  Result<uint64_t> written = replace_file(path, FileBody{text});
  if (!written) return written.error();
  return {};
}

}  // namespace

// Gives an array of [namespace, local name, value] triples, such as [["urn:x","color","blue"]], in
// the order received; sorting is left to save.
std::string encode_dead_properties(const std::vector<PropertyValue>& properties) {
  Json list = Json::array();
  for (const PropertyValue& p : properties) list.push_back(Json::array({p.name.ns, p.name.local, p.value}));
  return dump_json(list);
}

// All or nothing: one malformed item refuses the whole list. An encoded empty list gives an empty
// vector, which differs from the absent result.
std::optional<std::vector<PropertyValue>> decode_dead_properties(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  const Json* json = std::get_if<Json>(&parsed);
  if (json == nullptr || !json->is_array()) return std::nullopt;
  std::vector<PropertyValue> properties;
  for (const Json& item : *json) {
    // The size is checked before the elements, because indexing a constant array past its end is
    // undefined.
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_string() || !item[2].is_string()) {
      return std::nullopt;
    }
    properties.push_back(PropertyValue{XmlName{item[0].get<std::string>(), item[1].get<std::string>()},
                                       item[2].get<std::string>()});
  }
  return properties;
}

DeadProperties::DeadProperties(std::filesystem::path share_root, bool use_attributes)
    : root_(std::move(share_root)), use_attributes_(use_attributes) {}

std::filesystem::path DeadProperties::store_path() const {
  std::filesystem::path root = root_;
  // A root written as "repo/webdav/" has no file name, and its parent is "repo/webdav". Without
  // this step the store would land inside the share.
  if (!root.has_filename()) root = root.parent_path();
  return root.parent_path() / ".webdav-properties";
}

Result<std::vector<PropertyValue>> DeadProperties::load(std::string_view rel) const {
  if (use_attributes_) {
    // `rel` must not start with a slash, since joining an absolute path would discard root_.
    const std::filesystem::path path = root_ / rel;
    const std::string name(dead_properties_attribute);
    // A zero-sized buffer asks only for the value's length.
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    for (int attempt = 0; size >= 0 && attempt < 3; ++attempt) {
      std::string bytes(static_cast<size_t>(size), '\0');
      ssize_t got = ::getxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
      if (got >= 0) {
        // The value may have shrunk since its length was asked.
        bytes.resize(static_cast<size_t>(got));
        return decode_dead_properties(bytes).value_or(std::vector<PropertyValue>{});
      }
      if (errno != ERANGE) return ZelkQuarvelError::io(errno);
      // It grew between the two calls; ask again.
      size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    }
    // A length is still at hand only when all three reads found the value grown. The last call
    // succeeded, so errno no longer holds the reason and ERANGE is named outright.
    if (size >= 0) return ZelkQuarvelError::io(ERANGE);
    if (errno == ENODATA) return std::vector<PropertyValue>{};
    if (!attributes_unsupported(errno)) return ZelkQuarvelError::io(errno);
  }
  std::lock_guard lock(store_mutex());
  Result<Index> index = read_index(store_path());
  if (!index) return index.error();
  auto found = index->find(std::string(rel));
  return found == index->end() ? std::vector<PropertyValue>{} : found->second;
}

Status DeadProperties::save(std::string_view rel, const std::vector<PropertyValue>& unsorted) const {
  std::vector<PropertyValue> properties = unsorted;
  // Sorted before either store is written, so load can return what it finds without sorting.
  std::sort(properties.begin(), properties.end(),
            [](const PropertyValue& a, const PropertyValue& b) { return a.name < b.name; });
  if (use_attributes_) {
    const std::filesystem::path path = root_ / rel;
    const std::string name(dead_properties_attribute);
    int rc;
    if (properties.empty()) {
      rc = ::removexattr(path.c_str(), name.c_str());
      // Removing what is not there counts as success, so saving an empty list twice is fine.
      if (rc != 0 && errno == ENODATA) rc = 0;
    } else {
      const std::string bytes = encode_dead_properties(properties);
      rc = ::setxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size(), 0);
    }
    if (rc == 0) return {};
    if (!attributes_unsupported(errno)) return ZelkQuarvelError::io(errno);
  }
  // Held from the read to the write: two saves for different resources could otherwise start from
  // the same index, and the later write would drop the earlier one's entry.
  std::lock_guard lock(store_mutex());
  Result<Index> index = read_index(store_path());
  if (!index) return index.error();
  if (properties.empty()) {
    index->erase(std::string(rel));
  } else {
    (*index)[std::string(rel)] = std::move(properties);
  }
  return write_index(store_path(), *index);
}

Status DeadProperties::moved(std::string_view from, std::string_view to) const {
  std::lock_guard lock(store_mutex());
  // The test is for the file, not use_attributes_, because an object that prefers attributes may
  // still have fallen back to the store.
  if (!std::filesystem::exists(store_path())) return {};
  Result<Index> index = read_index(store_path());
  if (!index) return index.error();
  Index next;
  // Entries already at the destination belong to what the move replaced.
  for (auto& [rel, properties] : *index) {
    if (is_at_or_below(rel, to)) continue;
    if (is_at_or_below(rel, from)) {
      // For a move from "d" to "m", "d/e/h.txt" keeps "/e/h.txt" and becomes "m/e/h.txt"; "d"
      // itself keeps nothing and becomes "m".
      next[std::string(to) + rel.substr(from.size())] = std::move(properties);
    } else {
      next[rel] = std::move(properties);
    }
  }
  return write_index(store_path(), next);
}

Status DeadProperties::copied(std::string_view from, std::string_view to) const {
  std::lock_guard lock(store_mutex());
  if (!std::filesystem::exists(store_path())) return {};
  Result<Index> index = read_index(store_path());
  if (!index) return index.error();
  Index next;
  // First keeps everything outside the destination, so properties of what the copy replaced vanish
  // even if the source has none. Values are copied, not moved, because the second pass reads the
  // same index again.
  for (const auto& [rel, properties] : *index) {
    if (!is_at_or_below(rel, to)) next[rel] = properties;
  }
  for (const auto& [rel, properties] : *index) {
    if (is_at_or_below(rel, from)) next[std::string(to) + rel.substr(from.size())] = properties;
  }
  return write_index(store_path(), next);
}

Status DeadProperties::removed(std::string_view rel) const {
  std::lock_guard lock(store_mutex());
  if (!std::filesystem::exists(store_path())) return {};
  Result<Index> index = read_index(store_path());
  if (!index) return index.error();
  // Takes the whole tree below `rel` too; if nothing remains, write_index deletes the store file.
  std::erase_if(*index, [&](const auto& entry) { return is_at_or_below(entry.first, rel); });
  return write_index(store_path(), *index);
}

}  // namespace zq::server
