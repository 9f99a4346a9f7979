// Dead (client-defined) WebDAV properties of the resources of one share. They are kept in an
// extended attribute of each file or directory ("user.zelk_quarvel.dav_properties"), so they follow
// the resource through renames, survive restarts and never appear as files. On a file system that
// refuses extended attributes they go to a hidden store beside the share instead (the file
// ".webdav-properties" next to the share directory, outside it), keyed by the resource's path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/dav_xml.h"
#include "zelk_quarvel/error.h"

namespace zq::server {

// The name of the extended attribute holding a resource's dead properties.
inline constexpr std::string_view dead_properties_attribute = "user.zelk_quarvel.dav_properties";

// Resources are named by their path relative to the share root ("" for the root itself, "a/b.txt"),
// already normalised and contained. Safe to use from several threads; writes of the hidden store
// are serialised within the process.
class DeadProperties {
 public:
  // `use_attributes` false sends everything to the hidden store, as on a file system without
  // extended attributes (tests use it to exercise that store).
  explicit DeadProperties(std::filesystem::path share_root, bool use_attributes = true);

  // The resource's properties in name order; empty when it has none. Io errors.
  Result<std::vector<PropertyValue>> load(std::string_view rel) const;
  // Replaces the resource's properties; an empty list removes them. Io errors (E2BIG or ENOSPC when
  // the file system cannot hold that much).
  Status save(std::string_view rel, const std::vector<PropertyValue>& properties) const;

  // Bookkeeping after the resource (with everything below it) was renamed, copied or deleted.
  // Extended attributes need none of it, except for copies of directories, which the copier does
  // itself; the hidden store moves, duplicates or drops its entries.
  Status moved(std::string_view from, std::string_view to) const;
  Status copied(std::string_view from, std::string_view to) const;
  Status removed(std::string_view rel) const;

  // The hidden store's file for this share.
  std::filesystem::path store_path() const;

 private:
  std::filesystem::path root_;
  bool use_attributes_;
};

// The properties encoded as the attribute holds them, and back; absent when `bytes` is not such an
// encoding.
std::string encode_dead_properties(const std::vector<PropertyValue>& properties);
std::optional<std::vector<PropertyValue>> decode_dead_properties(std::string_view bytes);

}  // namespace zq::server
