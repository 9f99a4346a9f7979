// Whole-file replacement through a temporary file and rename.
#include "http/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "http/containment.h"
#include "http/fd.h"

namespace zq::server {

namespace {

mode_t process_umask() {
  // umask() can only be read by setting it, which would race with other threads creating files;
  // the kernel also reports it in /proc.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// A name in `dir` that no other writer uses: hidden, so listings skip it while it exists.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".upload-%016llx-%llu", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return target.parent_path() / ("." + target.filename().string() + suffix);
}

// Copies every "user." extended attribute of the open file `from` to the open file `to`. File
// systems without extended attributes have nothing to copy.
Status copy_user_attributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? Status{} : Status{ZelkQuarvelError::io(errno)};
  if (size == 0) return {};
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return ZelkQuarvelError::io(errno);
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) return ZelkQuarvelError::io(errno);
    value.resize(static_cast<size_t>(length));
    length = ::fgetxattr(from, name, value.data(), value.size());
    if (length < 0) return ZelkQuarvelError::io(errno);
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) != 0) return ZelkQuarvelError::io(errno);
  }
  return {};
}

// Copies the rest of `from` to `to` (both open descriptors).
Status copy_content(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ZelkQuarvelError::io(errno);
    break;
  }
  // Kernels or file systems without copy_file_range between these two files: copy by hand.
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return ZelkQuarvelError::io(errno);
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ZelkQuarvelError::io(errno);
      }
      done += w;
    }
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ZelkQuarvelError::io(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file a write to `target` lands in: the target itself, or where its symbolic link leads.
Result<std::filesystem::path> write_destination(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
    if (ec) return ZelkQuarvelError::io(ec.value());
    return resolved;
  }
  return target;
}

// Fills a new temporary file next to `target` by `fill`, gives it `mode` and the attributes of
// `attributes_from` (a descriptor, or -1 for none), and renames it over `target`. `fill` sets
// `size` when it knows how many bytes it wrote; else, or when `written` asks for it, the file's
// status tells. The temporary file is removed on every failure.
template <class Fill>
Result<uint64_t> replace_through_temporary(const std::filesystem::path& target, Fill fill, mode_t mode,
                                           int attributes_from, struct stat* written) {
  const std::filesystem::path temporary = temporary_name(target);
  auto fail = [&](ZelkQuarvelError error) -> Result<uint64_t> {
    ::unlink(temporary.c_str());
    return error;
  };
  Fd fd;
  std::optional<uint64_t> size;
  if (Status filled = fill(temporary, fd, size); !filled) return fail(filled.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(ZelkQuarvelError::io(errno));
  if (attributes_from >= 0) {
    if (Status copied = copy_user_attributes(attributes_from, fd.get()); !copied) return fail(copied.error());
  }
  if (!size || written != nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(ZelkQuarvelError::io(errno));
    size = static_cast<uint64_t>(st.st_size);
    // Renaming leaves the file's own status (inode, size, modification time) as it is now.
    if (written != nullptr) *written = st;
  }
  if (fd.close_checked() != 0) return fail(ZelkQuarvelError::io(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(ZelkQuarvelError::io(errno));
  return *size;
}

Status open_new(const std::filesystem::path& path, Fd& fd) {
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  return fd.get() < 0 ? Status{ZelkQuarvelError::io(errno)} : Status{};
}

}  // namespace

Status make_directories(const std::filesystem::path& path) {
  // Mostly the directory is there already: one look settles that.
  if (struct stat st {}; !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  auto made = [&]() -> std::optional<int> {
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return error;
  };
  if (path.empty()) return {};
  std::optional<int> error = made();
  if (!error) return {};
  const std::filesystem::path parent = path.parent_path();
  if (*error != ENOENT || parent.empty() || parent == path) return ZelkQuarvelError::io(*error);
  if (Status parents = make_directories(parent); !parents) return parents;
  error = made();
  if (error) return ZelkQuarvelError::io(*error);
  return {};
}

Status copy_mode_and_attributes(const std::filesystem::path& source, const std::filesystem::path& target) {
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (from.get() < 0) return ZelkQuarvelError::io(errno);
  Fd to(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (to.get() < 0) return ZelkQuarvelError::io(errno);
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || ::fchmod(to.get(), st.st_mode & 07777) != 0) return ZelkQuarvelError::io(errno);
  return copy_user_attributes(from.get(), to.get());
}

WholeFile read_whole_file(const std::filesystem::path& path) {
  WholeFile file;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    file.error = ZelkQuarvelError::io(errno);
    return file;
  }
  file.opened = true;
  struct stat st {};
  const size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Room for one byte past the size, so that the read that finds the end needs no more.
  file.bytes.reserve(expected + 1);
  for (;;) {
    // Straight into the string, grown only when a file is longer than it said.
    const size_t used = file.bytes.size();
    if (file.bytes.capacity() == used) file.bytes.reserve(used + (size_t{1} << 16));
    file.bytes.resize(file.bytes.capacity());
    const ssize_t n = ::read(fd.get(), file.bytes.data() + used, file.bytes.size() - used);
    file.bytes.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      file.error = ZelkQuarvelError::io(errno);
      break;
    }
  }
  return file;
}

std::optional<std::string> read_cached_file(const std::filesystem::path& path, uint64_t max_bytes,
                                            const struct stat* seen) {
  if (seen != nullptr && (!S_ISREG(seen->st_mode) || static_cast<uint64_t>(seen->st_size) > max_bytes)) {
    return std::nullopt;
  }
  // Opening does not wait even if the file has just been replaced by a FIFO, and reading one fails.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  return read_cached_file(fd.get(), max_bytes, seen);
}

std::optional<std::string> read_cached_file(int fd, uint64_t max_bytes, const struct stat* seen) {
  if (seen != nullptr && (!S_ISREG(seen->st_mode) || static_cast<uint64_t>(seen->st_size) > max_bytes)) {
    return std::nullopt;
  }
  struct stat st {};
  if (seen != nullptr) {
    // If another file has taken its place meanwhile, one larger shows as overflowing the room
    // below, and one smaller ends early: either way what is read is that file.
    st = *seen;
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  // One byte more than the size, so that a read that fills it shows the file has grown meanwhile.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    iovec room{bytes.data() + used, bytes.size() - used};
    // RWF_NOWAIT fails with EAGAIN instead of waiting for the disk.
    const ssize_t n = ::preadv2(fd, &room, 1, static_cast<off_t>(used), RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used == bytes.size()) return std::nullopt;
    // All the file held when it was looked at. Uploads replace files whole rather than growing them
    // in place, so this is its end; a file another program is appending to is served as it was.
    if (used == static_cast<size_t>(st.st_size)) break;
  }
  bytes.resize(used);
  return bytes;
}

std::optional<OpenedFile> open_small_file_without_links(const std::string& root, std::string_view relative,
                                                        uint64_t max_bytes) {
  const std::optional<std::string> whole = link_free_path(root, relative);
  if (!whole) return std::nullopt;
  OpenedFile file;
  if (::fstatat(AT_FDCWD, whole->c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st.st_mode) ||
      static_cast<uint64_t>(file.st.st_size) > max_bytes) {
    return std::nullopt;
  }
  // The look above follows a link on the way to the last component; the open refuses one anywhere.
  Result<int> opened = open_link_free_path(*whole, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!opened) return std::nullopt;
  file.fd.reset(*opened);
  return file;
}

Result<uint64_t> replace_file(const std::filesystem::path& requested, const FileBody& body, struct stat* written,
                              std::shared_ptr<void>* release_later) {
  // The old file lends its mode and attributes to the new one. Mostly `requested` is a file, or
  // nothing: opened without following a link, it needs no look of its own first. A link (or any
  // other failure) takes the long way.
  std::filesystem::path target = requested;
  Fd old(::open(requested.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (old.get() < 0 && errno != ENOENT) {
    Result<std::filesystem::path> destination = write_destination(requested);
    if (!destination) return destination.error();
    target = std::move(*destination);
    old.reset(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  }
  mode_t mode = 0666 & ~process_umask();
  bool small_old_file = false;
  if (old.get() >= 0) {
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return ZelkQuarvelError::io(errno);
    if (S_ISDIR(st.st_mode)) return ZelkQuarvelError::io(EISDIR);
    mode = st.st_mode & 07777;
    small_old_file = S_ISREG(st.st_mode) && st.st_size <= 64 * 1024;
  }

  auto fill = [&](const std::filesystem::path& temporary, Fd& fd, std::optional<uint64_t>& size) -> Status {
    if (body.spooled != nullptr) {
      if (::rename(body.spooled->c_str(), temporary.c_str()) == 0) {
        fd.reset(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        return fd.get() < 0 ? Status{ZelkQuarvelError::io(errno)} : Status{};
      }
      if (errno != EXDEV) return ZelkQuarvelError::io(errno);
      Fd spooled(::open(body.spooled->c_str(), O_RDONLY | O_CLOEXEC));
      if (spooled.get() < 0) return ZelkQuarvelError::io(errno);
      if (Status opened = open_new(temporary, fd); !opened) return opened;
      return copy_content(spooled.get(), fd.get());
    }
    if (Status opened = open_new(temporary, fd); !opened) return opened;
    if (Status all = write_all(fd.get(), body.bytes); !all) return all;
    size = body.bytes.size();
    return {};
  };
  Result<uint64_t> replaced = replace_through_temporary(target, fill, mode, old.get(), written);
  if (replaced && release_later != nullptr && small_old_file) {
    *release_later = std::make_shared<Fd>(old.release());
  }
  return replaced;
}

Result<uint64_t> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& requested) {
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0) return ZelkQuarvelError::io(errno);
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return ZelkQuarvelError::io(errno);
  if (S_ISDIR(st.st_mode)) return ZelkQuarvelError::io(EISDIR);

  Result<std::filesystem::path> destination = write_destination(requested);
  if (!destination) return destination.error();
  struct stat target_st {};
  if (::stat(destination->c_str(), &target_st) == 0 && S_ISDIR(target_st.st_mode)) {
    return ZelkQuarvelError::io(EISDIR);
  }
  auto fill = [&](const std::filesystem::path& temporary, Fd& fd, std::optional<uint64_t>&) -> Status {
    if (Status opened = open_new(temporary, fd); !opened) return opened;
    return copy_content(from.get(), fd.get());
  };
  return replace_through_temporary(*destination, fill, st.st_mode & 07777, from.get(), nullptr);
}

}  // namespace zq::server
