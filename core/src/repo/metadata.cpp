// Writing "repo.toml". toml++ is used only to quote each value; the keys, their order and the line
// layout are ours. The only library source that includes toml++.
#include "zelk_quarvel/repo/metadata.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string_view>
#include <system_error>

#include "metadata_internal.h"
#include "zelk_quarvel/error.h"
#include "zelk_quarvel/repo/naming.h"

namespace zq {

namespace {

// Takes the error number as an argument instead of reading errno itself, so a caller can save it
// before a later system call changes it.
MetadataError io_failure(int os_errno) {
  return MetadataError{MetadataError::Kind::Io, os_error_text(os_errno), os_errno};
}

// The error number is 0 because no system call took part in a failure of this kind.
MetadataError serialize_failure(std::string detail) {
  return MetadataError{MetadataError::Kind::Serialize, std::move(detail), 0};
}

// Appends `key = "value"` and a line feed. Basic strings only (no literal or multi-line forms), so a
// value with quotes, backslashes or line breaks stays on its one line as escapes.
std::optional<MetadataError> append_line(std::string& out, std::string_view key, std::string_view value) {
  // TOML text is UTF-8; bytes that are not cannot be written without changing the value.
  if (!is_valid_utf8(value)) return serialize_failure("value of " + std::string(key) + " is not valid UTF-8");
  // Exceptions from toml++ or the stream become an ordinary error result here. A half-built line
  // may stay in `out`, which does no harm because to_toml drops the text on an error.
  try {
    std::ostringstream quoted;
    quoted << toml::toml_formatter{toml::value<std::string>{std::string(value)},
                                   toml::format_flags::allow_unicode_strings};
    out.append(key);
    out.append(" = ");
    out.append(quoted.str());
    out.push_back('\n');
  } catch (const std::exception& e) {
    return serialize_failure(e.what());
  }
  return std::nullopt;
}

std::optional<MetadataError> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC matters when a file is replaced: without it a shorter text would leave the tail of the
  // old one behind it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_failure(errno);
  // write may accept fewer bytes than it was given, so each round drops the accepted part and
  // offers the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same remainder is offered again.
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is kept first.
      const int saved = errno;
      ::close(fd);
      return io_failure(saved);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that the system had put off, so success is only claimed after
  // it.
  if (::close(fd) != 0) return io_failure(errno);
  return std::nullopt;
}

}  // namespace

namespace metadata_internal {

std::string format_created_at(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds towards the past, so the fraction is never negative even
  // before 1970. One nanosecond before the epoch gives second -1 and nanos 999999999, which prints
  // as 1969-12-31T23:59:59.999999999.
  const sys_seconds whole = floor<seconds>(time);
  const long long nanos = (time - whole).count();
  const sys_days day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{whole - day};

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buffer, static_cast<size_t>(n));
  if (nanos != 0) {
    // Tries the coarsest unit first: 123000000 gives ".123", 123456000 gives ".123456" and 1 gives
    // ".000000001". The zero padding keeps each digit in its place.
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  out.append("+00:00");
  return out;
}

std::variant<std::string, MetadataError> to_toml(const RepoMetadata& meta) {
  std::string out;
  const std::pair<std::string_view, const std::optional<std::string>*> optional_fields[] = {
      {"description", &meta.description},
      {"owner", &meta.owner},
      {"created_at", &meta.created_at},
  };
  if (auto error = append_line(out, "name", meta.name)) return *error;
  for (const auto& [key, value] : optional_fields) {
    // Only an absent value is skipped; a present but empty string still gets its line, as `owner =
    // ""`.
    if (!value->has_value()) continue;
    if (auto error = append_line(out, key, **value)) return *error;
  }
  if (auto error = append_line(out, "default_branch", meta.default_branch)) return *error;
  return out;
}

}  // namespace metadata_internal

RepoMetadata RepoMetadata::create(std::string name) {
  RepoMetadata meta;
  meta.name = std::move(name);
  // The tick of system_clock differs between platforms, so the time is cast to the nanoseconds the
  // formatter takes. The fields not set here keep the defaults of RepoMetadata.
  meta.created_at = metadata_internal::format_created_at(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  return meta;
}

std::string MetadataError::text() const {
  switch (kind) {
    case Kind::Io: return "io error: " + detail;
    case Kind::Serialize: return "toml serialize error: " + detail;
  }
  // Reached only if `kind` holds a value outside the enumerators handled above.
  return detail;
}

std::optional<MetadataError> write_metadata(const std::filesystem::path& path, const RepoMetadata& meta) {
  // The text is complete before the disk is touched, so a value that cannot be written creates no
  // directory and leaves an existing file as it was.
  std::variant<std::string, MetadataError> text = metadata_internal::to_toml(meta);
  if (auto* error = std::get_if<MetadataError>(&text)) return *error;

  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "repo.toml" has an empty parent, and there is nothing to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io_failure(ec.value());
  }
  return write_whole_file(path, std::get<std::string>(text));
}

}  // namespace zq
