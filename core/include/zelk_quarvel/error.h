// The one error type of the repository store, the repository operations, the registry and sync,
// and Result<T>, the value-or-error type every fallible function returns.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zq {

// The closed set of error kinds, in their fixed order.
enum class ErrorKind {
  Database,
  Pool,
  Io,
  ArtifactNotFound,
  InvalidArtifact,
  Decompression,
  DeltaFailed,
  HashMismatch,
  NotARepository,
  AmbiguousHash,
  SyncError,
};

// A lower-level failure carried by the Database and Io kinds (an SQLite failure, an OS error).
// `code` is the library's own code (SQLite extended result code, errno); `text` its display text.
struct ErrorCause {
  int code = 0;
  std::string text;
};

class ZelkQuarvelError {
 public:
  // One named constructor per kind.
  static ZelkQuarvelError database(int code, std::string text);
  static ZelkQuarvelError pool(std::string text);
  static ZelkQuarvelError io(int os_errno);
  static ZelkQuarvelError io(int os_errno, std::string text);
  static ZelkQuarvelError artifact_not_found(std::string what);
  static ZelkQuarvelError invalid_artifact(std::string what);
  static ZelkQuarvelError decompression(std::string what);
  static ZelkQuarvelError delta_failed(std::string what);
  static ZelkQuarvelError hash_mismatch(std::string expected, std::string actual);
  static ZelkQuarvelError not_a_repository();
  static ZelkQuarvelError ambiguous_hash(std::string prefix);
  static ZelkQuarvelError sync_error(std::string what);

  // The database layer's "no rows" failure, for lookups that expected one row.
  static ZelkQuarvelError no_rows();

  ErrorKind kind() const { return kind_; }
  // The text the kind carries (for Database and Io: the carried error's text).
  const std::string& message() const { return text_; }
  // Only for HashMismatch.
  const std::string& expected() const { return text_; }
  const std::string& actual() const { return actual_; }
  // SQLite result code for Database, errno for Io, 0 otherwise.
  int code() const { return code_; }

  // The kind's fixed prefix followed by what it carries; shown to clients.
  std::string display() const;
  // The kind's name and its fields, for logs and test failures.
  std::string debug() const;
  // The carried lower-level error: present only for Database and Io.
  std::optional<ErrorCause> cause() const;

  bool is_no_rows() const;

 private:
  ZelkQuarvelError(ErrorKind kind, std::string text, std::string actual = {}, int code = 0)
      : kind_(kind), text_(std::move(text)), actual_(std::move(actual)), code_(code) {}

  ErrorKind kind_;
  std::string text_;
  std::string actual_;
  int code_;
};

// Text of an OS error number, as the Io kind and the start-up messages show it.
std::string os_error_text(int os_errno);

// Holds either a T or a ZelkQuarvelError.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, ZelkQuarvelError> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(ZelkQuarvelError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const ZelkQuarvelError& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  ZelkQuarvelError&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, ZelkQuarvelError> v_;
};

// Success carries nothing: `return {};`.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ZelkQuarvelError error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  const ZelkQuarvelError& error() const& {
    assert(!has_value());
    return *error_;
  }
  ZelkQuarvelError&& error() && {
    assert(!has_value());
    return std::move(*error_);
  }

 private:
  std::optional<ZelkQuarvelError> error_;
};

using Status = Result<void>;

}  // namespace zq
