// The JSON-RPC dispatcher: the one table from method name to branch, the error value every branch
// returns, and the helpers every repository method uses to pick its repository and check writes.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json.h"

namespace zq {
class Repository;
}

namespace zq::server {

class ServerState;

// One JSON-RPC error object. The server never sets the optional "data" member.
struct JsonRpcError {
  int32_t code = 0;
  std::string message;

  static JsonRpcError invalid_params(std::string message) { return {-32602, std::move(message)}; }
  static JsonRpcError internal_error(std::string message) { return {-32603, std::move(message)}; }
  static JsonRpcError method_not_found(std::string_view method) {
    return {-32601, "Method not found: " + std::string(method)};
  }
  // A write on a repository that is not registered read-write (or named by no "repo" parameter).
  static JsonRpcError read_only() { return {-32001, "Repository is in read-only mode"}; }

  // {"code":...,"message":...}
  Json to_json() const { return Json{{"code", code}, {"message", message}}; }
};

// Holds either a T or a JsonRpcError; the branches' and helpers' return type.
template <class T>
class [[nodiscard]] RpcResult {
 public:
  RpcResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  RpcResult(JsonRpcError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const JsonRpcError& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, JsonRpcError> v_;
};

template <>
class [[nodiscard]] RpcResult<void> {
 public:
  RpcResult() = default;
  RpcResult(JsonRpcError error) : error_(std::move(error)) {}
  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const JsonRpcError& error() const {
    assert(!has_value());
    return *error_;
  }

 private:
  std::optional<JsonRpcError> error_;
};

// A method branch: the state, the request's params (any JSON value; only an object has members) and
// the method name as called. Runs on a blocking worker and may block on the database; the short reads
// also run inside a NoWaitAttempt on an I/O thread.
using MethodFn = RpcResult<Json> (*)(ServerState& state, const Json& params, std::string_view method);

// Runs the branch of `method` (exact, case-sensitive match); -32601 for a name not in the table.
// Methods marked as writing get the read-write check before their branch runs, so a write without a
// read-write "repo" fails with -32001 whatever its other parameters are.
RpcResult<Json> handle_method(ServerState& state, std::string_view method, const Json& params);

// The "repo" parameter when it is a string; otherwise absent.
std::optional<std::string> repo_name_param(const Json& params);

// The registered repository named by "repo" (any registered one without it), its access time
// refreshed. Failure: -32603 "Failed to get repository: " + the registry's error text. Inside a
// NoWaitAttempt the registry lock is only tried, and a busy registry or a missing "repo" gives the
// attempt up.
RpcResult<std::shared_ptr<Repository>> get_repo_from_params(ServerState& state, const Json& params);

// Success when "repo" names a repository registered read-write; otherwise -32001.
RpcResult<void> require_read_write(ServerState& state, const Json& params);

// A required string parameter; -32602 "Missing '" + name + "' parameter" when it is absent or not a
// string.
RpcResult<std::string> required_string_param(const Json& params, std::string_view name);
// An optional string parameter; a value of another JSON type counts as absent.
std::optional<std::string> optional_string_param(const Json& params, std::string_view name);

// How many names the dispatcher accepts, and the i-th of them in table order (for tests).
size_t method_count();
std::string_view method_name(size_t index);

}  // namespace zq::server
