#include "rpc/envelope.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/stderr_capture.h"

namespace zq::server {
namespace {

// A runner that answers every method with its name, so the tests see what reached the dispatcher.
RpcResult<Json> echo_method(std::string_view method, const Json& params) {
  return Json{{"method", method}, {"params", params}};
}

constexpr std::string_view unreadable_answer =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";

// The response text is written without the library's dump; it must still be the same bytes.
TEST(EnvelopeTest, ResultTextIsExactlyTheLibrarysDump) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const Json results[] = {
      Json{{"content", every_ascii}, {"size", 128}, {"path", "a/\"b\"\\c"}},
      Json{{"caf\xC3\xA9", "na\xC3\xAFve \x01"}, {"bad", std::string("x\xFF\xC3y")}, {"e", Json::object()}},
      Json::array({nullptr, true, false, -7, 18446744073709551615ull, 0.1, 1e300, Json::array(), "\x7F"}),
      Json{{"nested", Json::array({Json{{"k", Json::array({"\t\b\f\r\n"})}}})}},
      Json("plain"),
      Json(),
  };
  for (const Json& result : results) {
    SCOPED_TRACE(dump_json(result));
    HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"m","id":[1,"\u00e9"]})", false,
                                           [&](std::string_view, const Json&) -> RpcResult<Json> { return result; });
    EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","result":)" + dump_json(result) +
                                 R"(,"id":)" + dump_json(Json::array({1, "\xC3\xA9"})) + "}");
  }
}

TEST(EnvelopeTest, ThrowingMethodIsAnsweredAsInternalErrorAndLogged) {
  struct Row {
    std::string name;
    std::function<void()> crash;
    std::string message;
  };
  const Row rows[] = {
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"logic error", [] { throw std::out_of_range("index 9"); }, "index 9"},
      {"not an exception type", [] { throw 42; }, "Unknown panic"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::StderrCapture capture;
    HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"repo.boom","id":"q"})", false,
                                           [&](std::string_view, const Json&) -> RpcResult<Json> {
                                             row.crash();
                                             return Json();
                                           });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: )" +
                                 row.message + R"("},"id":"q"})");
    EXPECT_EQ(capture.text(), "[RPC] PANIC in method 'repo.boom': " + row.message + "\n");
  }
}

TEST(EnvelopeTest, ErrorFromMethodIsAnsweredWithTheRequestIdAndLogged) {
  testing::StderrCapture capture;
  HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"repo.readFile","params":{},"id":[1]})",
                                         false, [](std::string_view, const Json&) -> RpcResult<Json> {
                                           return JsonRpcError::invalid_params("Missing 'branch' parameter");
                                         });
  EXPECT_EQ(response.body,
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing 'branch' parameter"},"id":[1]})");
  EXPECT_EQ(capture.text(), "[RPC] Method 'repo.readFile' error: Missing 'branch' parameter\n");
}

TEST(EnvelopeTest, ParamsReachTheMethodUnchangedAndDefaultToNull) {
  struct Row {
    std::string body;
    std::string answer;
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{"b":1,"a":"x"}})",
       R"({"jsonrpc":"2.0","result":{"method":"m","params":{"a":"x","b":1}}})"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,"two"],"id":0})",
       R"({"jsonrpc":"2.0","result":{"method":"m","params":[1,"two"]},"id":0})"},
      {R"({"jsonrpc":"2.0","method":"m"})", R"({"jsonrpc":"2.0","result":{"method":"m","params":null}})"},
      {R"(["2.0","m"])", R"({"jsonrpc":"2.0","result":{"method":"m","params":null}})"},
      {R"(["2.0","m",{"k":true},"id-1"])",
       R"({"jsonrpc":"2.0","result":{"method":"m","params":{"k":true}},"id":"id-1"})"},
      // Bytes that are valid UTF-8 but not ASCII pass through unchanged.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"\xc3\xa9\xf0\x9f\x98\x80\"}",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"m\",\"params\":\"\xc3\xa9\xf0\x9f\x98\x80\"}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    HttpResponse response = answer_jsonrpc(row.body, false, echo_method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, row.answer);
  }
}

TEST(EnvelopeTest, UnreadableBodyGetsTheFixedAnswer) {
  HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"m"})", true, echo_method);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, unreadable_answer);
  const std::string* type = response.header("Content-Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/json");
}

// Every cut of a valid request must be answered (never crash, never reach the method with a
// half-read name) with a parse error, or with the fixed answer when the cut splits a UTF-8 sequence.
TEST(EnvelopeTest, EveryTruncationIsAnsweredWithoutReachingTheMethod) {
  const std::string good =
      "{\"jsonrpc\":\"2.0\",\"method\":\"syst\xc3\xa9m.ping\",\"params\":{\"a\":[1,2]},\"id\":7}";
  testing::StderrCapture capture;
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    bool reached = false;
    HttpResponse response = answer_jsonrpc(std::string_view(good).substr(0, n), false,
                                           [&](std::string_view, const Json&) -> RpcResult<Json> {
                                             reached = true;
                                             return Json();
                                           });
    EXPECT_FALSE(reached);
    if (response.status == 400) {
      EXPECT_EQ(response.body, unreadable_answer);
    } else {
      EXPECT_EQ(response.status, 200);
      EXPECT_TRUE(response.body.starts_with(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":")"))
          << response.body;
      EXPECT_TRUE(response.body.ends_with("\"}}")) << response.body;
    }
  }
}

// Flipping any single byte of a request must give an answer, never a crash; the answer is either a
// complete error object or the method's result.
TEST(EnvelopeTest, EverySingleByteFlipIsAnswered) {
  const std::string good = R"({"jsonrpc":"2.0","method":"m","params":{"a":[1,2]},"id":7})";
  testing::StderrCapture capture;
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ flip);
      SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(flip));
      HttpResponse response = answer_jsonrpc(bad, false, echo_method);
      ASSERT_TRUE(response.status == 200 || response.status == 400);
      EXPECT_TRUE(response.body.starts_with(R"({"jsonrpc":"2.0",)")) << response.body;
    }
  }
}

}  // namespace
}  // namespace zq::server
