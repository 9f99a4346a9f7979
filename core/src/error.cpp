// Display, debug and cause forms of ZelkQuarvelError. The only code that turns a kind into text.
#include "zelk_quarvel/error.h"

#include <cstring>

namespace zq {

namespace {

// The database layer's text for a lookup that found no row.
constexpr const char* no_rows_text = "Query returned no rows";
// SQLITE_DONE: the code we give the "no rows" failure, which SQLite itself reports as a finished step.
constexpr int no_rows_code = 101;

// With no default in the switch, a compiler that warns about unhandled enumerators can point out a
// kind added without a name. The last return serves a value outside the enumerators.
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Database: return "Database";
    case ErrorKind::Pool: return "Pool";
    case ErrorKind::Io: return "Io";
    case ErrorKind::ArtifactNotFound: return "ArtifactNotFound";
    case ErrorKind::InvalidArtifact: return "InvalidArtifact";
    case ErrorKind::Decompression: return "Decompression";
    case ErrorKind::DeltaFailed: return "DeltaFailed";
    case ErrorKind::HashMismatch: return "HashMismatch";
    case ErrorKind::NotARepository: return "NotARepository";
    case ErrorKind::AmbiguousHash: return "AmbiguousHash";
    case ErrorKind::SyncError: return "SyncError";
  }
  return "Unknown";
}

// A text quoted with the escapes a reader of a debug line needs.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      // Doubling the backslash keeps the output unambiguous: a real line break comes out as \n, a
      // backslash followed by the letter n as \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

ZelkQuarvelError ZelkQuarvelError::database(int code, std::string text) {
  return ZelkQuarvelError(ErrorKind::Database, std::move(text), {}, code);
}
ZelkQuarvelError ZelkQuarvelError::pool(std::string text) {
  return ZelkQuarvelError(ErrorKind::Pool, std::move(text));
}
ZelkQuarvelError ZelkQuarvelError::io(int os_errno) {
  // The number is used twice, to look up the system's text and as the code that cause() hands
  // back, so io(2) keeps 2 beside "No such file or directory".
  return ZelkQuarvelError(ErrorKind::Io, os_error_text(os_errno), {}, os_errno);
}
// Keeps the caller's text instead of the system's; hash_password pairs ENOMEM with its own message
// this way.
ZelkQuarvelError ZelkQuarvelError::io(int os_errno, std::string text) {
  return ZelkQuarvelError(ErrorKind::Io, std::move(text), {}, os_errno);
}
ZelkQuarvelError ZelkQuarvelError::artifact_not_found(std::string what) {
  return ZelkQuarvelError(ErrorKind::ArtifactNotFound, std::move(what));
}
ZelkQuarvelError ZelkQuarvelError::invalid_artifact(std::string what) {
  return ZelkQuarvelError(ErrorKind::InvalidArtifact, std::move(what));
}
ZelkQuarvelError ZelkQuarvelError::decompression(std::string what) {
  return ZelkQuarvelError(ErrorKind::Decompression, std::move(what));
}
ZelkQuarvelError ZelkQuarvelError::delta_failed(std::string what) {
  return ZelkQuarvelError(ErrorKind::DeltaFailed, std::move(what));
}
ZelkQuarvelError ZelkQuarvelError::hash_mismatch(std::string expected, std::string actual) {
  // The expected value becomes the main text and the actual one the second text, which is how
  // display() and debug() read them. Both are strings, so a swap would still compile and only show
  // as a reversed message.
  return ZelkQuarvelError(ErrorKind::HashMismatch, std::move(expected), std::move(actual));
}
ZelkQuarvelError ZelkQuarvelError::not_a_repository() {
  return ZelkQuarvelError(ErrorKind::NotARepository, {});
}
ZelkQuarvelError ZelkQuarvelError::ambiguous_hash(std::string prefix) {
  return ZelkQuarvelError(ErrorKind::AmbiguousHash, std::move(prefix));
}
ZelkQuarvelError ZelkQuarvelError::sync_error(std::string what) {
  return ZelkQuarvelError(ErrorKind::SyncError, std::move(what));
}
ZelkQuarvelError ZelkQuarvelError::no_rows() { return database(no_rows_code, no_rows_text); }

bool ZelkQuarvelError::is_no_rows() const {
  // All three parts must agree, so a database error with code 101 but another text does not count
  // as a missing row. The text is compared whole, so adding a prefix to it would make this return
  // false.
  return kind_ == ErrorKind::Database && code_ == no_rows_code && text_ == no_rows_text;
}

std::string ZelkQuarvelError::display() const {
  switch (kind_) {
    case ErrorKind::Database: return "Database error: " + text_;
    case ErrorKind::Pool: return "Connection pool error: " + text_;
    case ErrorKind::Io: return "IO error: " + text_;
    case ErrorKind::ArtifactNotFound: return "Artifact not found: " + text_;
    case ErrorKind::InvalidArtifact: return "Invalid artifact format: " + text_;
    case ErrorKind::Decompression: return "Decompression failed: " + text_;
    case ErrorKind::DeltaFailed: return "Delta application failed: " + text_;
    case ErrorKind::HashMismatch: return "Hash mismatch: expected " + text_ + ", got " + actual_;
    case ErrorKind::NotARepository: return "Not a zelk_quarvel repository";
    case ErrorKind::AmbiguousHash: return "Ambiguous hash prefix: " + text_;
    case ErrorKind::SyncError: return "Sync error: " + text_;
  }
  return text_;
}

// Unlike display(), this form shows the code: database(5, "database is locked") gives
// Database(code: 5, message: "database is locked"). Texts pass through quoted(), so a line break
// in one does not split the output.
std::string ZelkQuarvelError::debug() const {
  switch (kind_) {
    case ErrorKind::NotARepository: return kind_name(kind_);
    case ErrorKind::HashMismatch:
      return std::string(kind_name(kind_)) + " { expected: " + quoted(text_) +
             ", actual: " + quoted(actual_) + " }";
    case ErrorKind::Database:
    case ErrorKind::Io:
      return std::string(kind_name(kind_)) + "(code: " + std::to_string(code_) +
             ", message: " + quoted(text_) + ")";
    // Takes the kinds that hold a single text. A new kind with a code or a second text needs its
    // own case, or that part is silently left out.
    default: return std::string(kind_name(kind_)) + "(" + quoted(text_) + ")";
  }
}

std::optional<ErrorCause> ZelkQuarvelError::cause() const {
  // The code tells a caller more than the message does only for these two kinds; a pool error has
  // a text but yields no cause.
  if (kind_ == ErrorKind::Database || kind_ == ErrorKind::Io) return ErrorCause{code_, text_};
  return std::nullopt;
}

std::string os_error_text(int os_errno) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(os_errno, buffer, sizeof buffer);
  // Converting to the returned string copies the text while the buffer still exists.
  return text;
}

}  // namespace zq
