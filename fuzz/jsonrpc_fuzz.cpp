// Fuzz target for the JSON-RPC envelope and the parameter helpers the methods use. A fake method
// runner reads parameters the way the methods do and throws for one method name, so the crash guard
// is exercised too. Every answer must be one JSON object in the envelope's shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json.h"
#include "rpc/dispatch.h"
#include "rpc/envelope.h"

namespace {

using zq::fuzz::check;

zq::server::RpcResult<zq::server::Json> fake_method(std::string_view method, const zq::server::Json& params) {
  using zq::server::Json;
  if (method == "boom") throw std::runtime_error("boom");
  zq::server::RpcResult<std::string> path = zq::server::required_string_param(params, "path");
  if (!path) return path.error();
  Json result = Json::object();
  result["path"] = *path;
  if (std::optional<std::string> repo = zq::server::repo_name_param(params)) result["repo"] = *repo;
  if (std::optional<std::string> branch = zq::server::optional_string_param(params, "branch"))
    result["branch"] = *branch;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zq::server::Json;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  zq::server::HttpResponse response = zq::server::answer_jsonrpc(body, false, fake_method);
  check(response.status == 200 || response.status == 400, "status 200 or 400");

  std::variant<Json, zq::server::JsonSyntaxError> parsed = zq::server::parse_json(response.body);
  check(std::holds_alternative<Json>(parsed), "the answer is JSON");
  const Json& answer = std::get<Json>(parsed);
  check(answer.is_object(), "the answer is an object");
  check(answer.value("jsonrpc", Json()) == Json("2.0"), "the answer names the protocol version");
  check(answer.contains("result") != answer.contains("error"), "exactly one of result and error");
  if (answer.contains("error")) {
    const Json& error = answer["error"];
    check(error.is_object() && error.contains("code") && error["code"].is_number_integer(), "error code");
    check(error.contains("message") && error["message"].is_string(), "error message");
  }
  return 0;
}
