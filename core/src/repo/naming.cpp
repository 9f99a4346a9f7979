// Repository name rules and the small UTF-8 checks that go with them.
#include "zelk_quarvel/repo/naming.h"

#include <optional>
#include <vector>

namespace zq {

namespace {

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// How a UTF-8 sequence starting at `bytes[at]` reads: `length` bytes long when `valid`, otherwise
// `length` is the size of the maximal ill-formed subpart to replace (at least 1).
struct Utf8Step {
  size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  size_t need = 0;
  // The allowed range of the first continuation byte excludes overlong forms, surrogates and code
  // points above U+10FFFF; later continuation bytes are always 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (at + k >= bytes.size()) return {k, false};
    const unsigned char c = byte(at + k);
    const bool in_range = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!in_range) return {k, false};
  }
  return {need + 1, true};
}

// The components of a path the way a reader of it sees them: a leading root, then the names between
// separators, with empty names and "." dropped except for a "." that starts a relative path.
enum class ComponentKind { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view name;
};

std::vector<Component> components_of(std::string_view text) {
  std::vector<Component> out;
  size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    out.push_back({ComponentKind::Root, {}});
  }
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (part == ".") {
      if (first && out.empty()) out.push_back({ComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::Parent, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, part});
    }
    first = false;
    pos = end + 1;
  }
  return out;
}

// The name without its last extension; a name whose only dot is its first character is kept whole.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> name_candidate(std::string_view text) {
  const std::vector<Component> parts = components_of(text);
  if (parts.empty()) return std::nullopt;
  const Component& last = parts.back();
  // A parent exists unless the path ends in its root; its own last component must be a plain name.
  if (last.kind != ComponentKind::Root && parts.size() >= 2) {
    const Component& parent = parts[parts.size() - 2];
    if (parent.kind == ComponentKind::Normal && is_valid_utf8(parent.name)) return std::string(parent.name);
  }
  if (last.kind == ComponentKind::Normal && is_valid_utf8(last.name)) {
    return std::string(file_stem(last.name));
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_repo_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  bool last_was_separator = false;
  // Every byte of a multi-byte character is outside ASCII, so working on bytes gives each non-ASCII
  // character (and each run of them) the same single "_" that working on characters would.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_name_char(c)) {
      mapped.push_back(c);
      last_was_separator = c == '_';
    } else {
      if (!last_was_separator) mapped.push_back('_');
      last_was_separator = true;
    }
  }

  const size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const size_t last = mapped.find_last_not_of('_');

  std::string out;
  out.reserve(last - first + 1);
  for (size_t i = first; i <= last; ++i) {
    if (mapped[i] == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(mapped[i]);
  }
  return out;
}

std::string derive_repo_name(const std::filesystem::path& path) {
  const std::string candidate = name_candidate(path.native()).value_or("unknown");
  std::string normalized = normalize_repo_name(candidate);
  if (!normalized.empty()) return normalized;
  return candidate;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII are valid as they stand.
    size_t ascii_end = at;
    while (ascii_end < bytes.size() && static_cast<unsigned char>(bytes[ascii_end]) < 0x80) ++ascii_end;
    out.append(bytes.substr(at, ascii_end - at));
    at = ascii_end;
    if (at == bytes.size()) break;
    const Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += step.length;
  }
  return out;
}

}  // namespace zq
