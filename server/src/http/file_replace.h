// Reading and replacing whole plain files. Replacing is safe: new content is written to a hidden
// temporary file in the target's directory and renamed over the target, so readers see either the
// old or the new content, and a failed or interrupted write leaves the file that was there untouched.
// Used by the files API and WebDAV for downloads, uploads and copies.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/fd.h"
#include "zelk_quarvel/error.h"

namespace zq::server {

// The bytes of a new file: a body in memory, or a file the body was spooled to.
struct FileBody {
  std::string_view bytes;                             // used when `spooled` is null
  const std::filesystem::path* spooled = nullptr;     // moved into place (copied across file systems)
};

// Creates or replaces `target` with `body` and returns the new file's size; `written`, when given,
// receives the new file's status as the write left it. A replaced file keeps its permission bits and
// its "user." extended attributes; a new file gets 0666 less the umask. When `target` is a symbolic
// link, the file it leads to is replaced. The parent directory must exist. Errors are of kind Io
// with the OS error (EISDIR when `target` is a directory); on error `target` is as it was and no
// temporary file is left behind.
//
// Closing the last descriptor of a replaced file gives its blocks back to the file system, which costs
// as much as the rest of a small upload. With `release_later`, a small replaced file (up to 64 KiB) is
// handed over there still open instead, so that a server can answer first and let it go afterwards;
// larger ones are closed here, as they would keep the caller's thread busy for longer.
Result<uint64_t> replace_file(const std::filesystem::path& target, const FileBody& body,
                              struct stat* written = nullptr, std::shared_ptr<void>* release_later = nullptr);

// Creates or replaces `target` with a copy of the regular file `source`, its permission bits and its
// "user." extended attributes (the target's old attributes are dropped), and returns the size. Same
// guarantees and errors as `replace_file`.
Result<uint64_t> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates the directory `path` and its missing parents (mode 0777 less the umask), reporting the OS
// error of the mkdir that failed: EEXIST when something other than a directory is in the way,
// ENOTDIR when a parent is a file. Success when the directory exists already.
Status make_directories(const std::filesystem::path& path);

// A file read whole, or as much of it as could be read.
struct WholeFile {
  bool opened = false;                     // false: the file could not be opened, `error` says why
  std::string bytes;                       // what was read
  std::optional<ZelkQuarvelError> error;   // Io: the open or read that failed; absent at the end
};

// Reads the file at `path` (symbolic links followed) to its end, or up to the first failed read.
WholeFile read_whole_file(const std::filesystem::path& path);

// The content of the file at `path` (symbolic links followed) when it can be had without waiting
// for the disk: a regular file at most `max_bytes` long and all of it in the page cache. Absent
// otherwise, and on any error: read_whole_file then gives the answer (on a blocking worker). `seen`,
// when given, is the file's status as the caller has just seen it, which spares a look.
std::optional<std::string> read_cached_file(const std::filesystem::path& path, uint64_t max_bytes,
                                            const struct stat* seen = nullptr);
// The same for a file the caller has opened for reading, without waiting (O_NONBLOCK); `fd` stays
// the caller's to close.
std::optional<std::string> read_cached_file(int fd, uint64_t max_bytes, const struct stat* seen = nullptr);

// A file opened for reading (without waiting), with its status as looked at just before.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};

// Opens `root` / `relative` for read_cached_file when it is a regular file of at most `max_bytes`
// and that whole path, the root's part included, leads to it without a symbolic link and without
// "..": such a path lies in the area without a walk to judge it (see open_without_links). Absent
// whenever the path is not of that shape, the root was not last found free of links, or the file is
// not like that; the request then takes the usual way. The status may be of what the path led to a
// moment before the open, as with any look followed by an open.
std::optional<OpenedFile> open_small_file_without_links(const std::string& root, std::string_view relative,
                                                        uint64_t max_bytes);

// Gives `target` the permission bits and the "user." extended attributes of `source` (files or
// directories). Io errors.
Status copy_mode_and_attributes(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace zq::server
