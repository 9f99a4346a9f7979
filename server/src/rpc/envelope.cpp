// Parsing and validation of the JSON-RPC request, the crash guard around methods, and the compact
// response text.
#include "rpc/envelope.h"

#include <exception>
#include <optional>
#include <string>

#include "http/router.h"
#include "json.h"
#include "log.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/utf8.h"

namespace zq::server {

namespace {

// The answer to a body that cannot be read or is not UTF-8, byte for byte.
constexpr std::string_view unreadable_body =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";

// The reader's description without the bytes it quotes from the body ("; last read: '...'"): a
// malformed request can carry a password, and the log must never show one.
std::string without_quoted_input(const std::string& text) {
  const size_t quoted = text.find("; last read: ");
  return quoted == std::string::npos ? text : text.substr(0, quoted);
}

struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Json params;             // null when absent
  std::optional<Json> id;  // absent also when the request's id is null
};

// Why a body that is valid JSON is still not a request; the message goes to the client as a -32700.
struct RequestShapeError {
  std::string text;
};

std::variant<JsonRpcRequest, RequestShapeError> read_request(Json&& value) {
  JsonRpcRequest request;
  Json* jsonrpc = nullptr;
  Json* method = nullptr;
  Json* params = nullptr;
  Json* id = nullptr;
  if (value.is_object()) {
    auto member = [&](const char* key) -> Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    jsonrpc = member("jsonrpc");
    method = member("method");
    params = member("params");
    id = member("id");
  } else if (value.is_array()) {
    // The positional form: [jsonrpc, method, params, id], the last two optional.
    if (value.size() < 2 || value.size() > 4) {
      return RequestShapeError{"invalid request: an array request holds 2 to 4 elements, got " +
                               std::to_string(value.size())};
    }
    jsonrpc = &value[0];
    method = &value[1];
    if (value.size() > 2) params = &value[2];
    if (value.size() > 3) id = &value[3];
  } else {
    return RequestShapeError{"invalid request: expected an object or an array"};
  }
  if (jsonrpc == nullptr) return RequestShapeError{"invalid request: missing member 'jsonrpc'"};
  if (!jsonrpc->is_string()) return RequestShapeError{"invalid request: member 'jsonrpc' must be a string"};
  if (method == nullptr) return RequestShapeError{"invalid request: missing member 'method'"};
  if (!method->is_string()) return RequestShapeError{"invalid request: member 'method' must be a string"};
  request.jsonrpc = jsonrpc->get<std::string>();
  request.method = method->get<std::string>();
  if (params != nullptr) request.params = std::move(*params);
  if (id != nullptr && !id->is_null()) request.id = std::move(*id);
  return request;
}

using JsonWriter = nlohmann::detail::serializer<Json>;

// Appends `s` as a quoted JSON string, byte for byte as the library writes it, when `s` is plain
// ASCII; returns false (and leaves `text` as it was) otherwise. ASCII needs no decoding, so the
// bytes that need no escape are copied in runs rather than one at a time.
bool append_ascii_string(std::string& text, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const size_t start = text.size();
  text.reserve(start + s.size() + 2);
  text.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) continue;
    if (c >= 0x80) {
      text.resize(start);
      return false;
    }
    text.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': text.append("\\\""); break;
      case '\\': text.append("\\\\"); break;
      case '\b': text.append("\\b"); break;
      case '\t': text.append("\\t"); break;
      case '\n': text.append("\\n"); break;
      case '\f': text.append("\\f"); break;
      case '\r': text.append("\\r"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        text.append(escaped, sizeof escaped);
      }
    }
  }
  text.append(s.data() + run, s.size() - run);
  text.push_back('"');
  return true;
}

// Writes `value` exactly as dump_json does, straight onto the end of `text`. Objects, arrays and
// ASCII strings are written here; everything else (numbers, other strings, ...) by the library.
void write_json(std::string& text, JsonWriter& writer, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      text.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) text.push_back(',');
        first = false;
        if (!append_ascii_string(text, key)) writer.dump(Json(key), false, false, 0);
        text.push_back(':');
        write_json(text, writer, member);
      }
      text.push_back('}');
      return;
    }
    case Json::value_t::array: {
      text.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) text.push_back(',');
        first = false;
        write_json(text, writer, element);
      }
      text.push_back(']');
      return;
    }
    case Json::value_t::string:
      if (append_ascii_string(text, value.get_ref<const std::string&>())) return;
      break;
    default: break;
  }
  writer.dump(value, false, false, 0);
}

void append_json(std::string& text, const Json& value) {
  JsonWriter writer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                    Json::error_handler_t::replace);
  write_json(text, writer, value);
}

// The response text with its members in the fixed envelope order: jsonrpc, result or error, id.
std::string response_text(std::string_view member, const Json& value, const std::optional<Json>& id) {
  std::string text = R"({"jsonrpc":"2.0",")";
  text.append(member);
  text.append("\":");
  append_json(text, value);
  if (id) {
    text.append(",\"id\":");
    append_json(text, *id);
  }
  text.push_back('}');
  return text;
}

HttpResponse error_answer(const JsonRpcError& error, const std::optional<Json>& id) {
  return json_response(200, response_text("error", error.to_json(), id));
}

// The answer to a method's outcome; an error is logged.
HttpResponse outcome_answer(const JsonRpcRequest& request, RpcResult<Json>& result) {
  if (result) return json_response(200, response_text("result", *result, request.id));
  log_line("[RPC] Method '" + request.method + "' error: " + result.error().message);
  return error_answer(result.error(), request.id);
}

// The answer `produce` makes of the request; anything it throws is logged as a crash and answered
// -32603.
template <class Produce>
HttpResponse guarded_answer(const JsonRpcRequest& request, Produce produce) {
  std::optional<std::string> crash;
  try {
    return produce();
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "Unknown panic";
  }
  log_line("[RPC] PANIC in method '" + request.method + "': " + *crash);
  return error_answer(JsonRpcError::internal_error("Internal error: " + *crash), request.id);
}

// Bodies larger than this are never looked into on an I/O thread.
constexpr size_t max_body_bytes_now = 4096;

// The methods whose work is short enough for an I/O thread: reads of one file.
bool is_short_read(std::string_view method) { return method == "repo.readFile"; }

}  // namespace

HttpResponse answer_jsonrpc(std::string_view body, bool body_error, const MethodRunner& run) {
  if (body_error || !is_valid_utf8(body)) return json_response(400, std::string(unreadable_body));

  std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
  if (auto* syntax = std::get_if<JsonSyntaxError>(&parsed)) {
    log_line("[RPC] Parse error: " + without_quoted_input(syntax->text));
    return error_answer(JsonRpcError{-32700, syntax->text}, std::nullopt);
  }
  std::variant<JsonRpcRequest, RequestShapeError> read = read_request(std::move(std::get<Json>(parsed)));
  if (auto* shape = std::get_if<RequestShapeError>(&read)) {
    log_line("[RPC] Parse error: " + shape->text);
    return error_answer(JsonRpcError{-32700, shape->text}, std::nullopt);
  }
  JsonRpcRequest& request = std::get<JsonRpcRequest>(read);
  if (request.jsonrpc != "2.0")
    return error_answer(JsonRpcError{-32600, "Invalid JSON-RPC version"}, request.id);

  return guarded_answer(request, [&] {
    RpcResult<Json> result = run(request.method, request.params);
    return outcome_answer(request, result);
  });
}

HttpResponse handle_jsonrpc(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  return answer_jsonrpc(
      request.body, request.body_error.has_value(),
      [&](std::string_view method, const Json& params) { return handle_method(*state, method, params); });
}

std::optional<HttpResponse> try_answer_jsonrpc_now(const HttpRequest& request, ServerState& state,
                                                   bool* short_read) {
  const std::string& body = request.body;
  if (request.body_error || body.size() > max_body_bytes_now) return std::nullopt;
  // A first look that costs next to nothing: only a body that names a short read is parsed here.
  if (body.find("repo.readFile") == std::string::npos || !is_valid_utf8(body)) return std::nullopt;
  std::variant<Json, JsonSyntaxError> parsed = parse_json(body);
  if (!std::holds_alternative<Json>(parsed)) return std::nullopt;
  std::variant<JsonRpcRequest, RequestShapeError> read = read_request(std::move(std::get<Json>(parsed)));
  JsonRpcRequest* call = std::get_if<JsonRpcRequest>(&read);
  if (call == nullptr || call->jsonrpc != "2.0" || !is_short_read(call->method)) return std::nullopt;
  // Without a repository name the registry would be taken twice, which is left to a worker: trying
  // such a call again here would be no use.
  if (short_read != nullptr) *short_read = repo_name_param(call->params).has_value();

  std::optional<RpcResult<Json>> result;
  {
    NoWaitAttempt attempt;
    try {
      result.emplace(handle_method(state, call->method, call->params));
    } catch (...) {
      // The blocking worker runs it again and reports the failure.
      return std::nullopt;
    }
    if (attempt.given_up()) return std::nullopt;
  }
  return guarded_answer(*call, [&] { return outcome_answer(*call, *result); });
}

Answer start_jsonrpc(const HttpRequest& request, const std::shared_ptr<ServerState>& state) {
  bool short_read = false;
  if (std::optional<HttpResponse> now = try_answer_jsonrpc_now(request, *state, &short_read)) {
    return Answer::now(std::move(*now));
  }
  Answer answer = Answer::later([&request, state] { return handle_jsonrpc(request, state); });
  // What was in the way of a short read is mostly the other I/O thread's own short read, done a
  // moment later.
  if (short_read) answer.retry = [&request, state] { return try_answer_jsonrpc_now(request, *state); };
  return answer;
}

}  // namespace zq::server
