/*
 * Two levels of the endpoint are tested here. The EnvelopeTest cases hand bodies to answer_jsonrpc
 * with a fake runner and compare status, exact body bytes and the lines logged to stderr,
 * including for bodies that are cut short or altered. The ShortReadTest cases use a real
 * ServerState with two repositories in a temporary directory; what handle_jsonrpc answers is the
 * reference for try_answer_jsonrpc_now and for the retry that start_jsonrpc hands out. To hold a
 * read up, they take real locks, connections and transactions, and let them go again within the
 * test to see the read succeed.
 */
#include "rpc/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "state.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/repo/builders/commit.h"
#include "zelk_quarvel/repo/database.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {
namespace {

// A runner that answers every method with its name, so the tests see what reached the dispatcher.
RpcResult<Json> echo_method(std::string_view method, const Json& params) {
  // Object members are written in key order, so "method" comes before "params" in the expected
  // texts, and a "params" object sent as b, a comes back as a, b.
  return Json{{"method", method}, {"params", params}};
}

// Spells out "id":null, unlike the other answers to requests whose id is absent or was never read,
// which leave the member out.
constexpr std::string_view unreadable_answer =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";

// The response text is written without the library's dump; it must still be the same bytes.
TEST(EnvelopeTest, ResultTextIsExactlyTheLibrarysDump) {
  // Holds the 128 values 0x00 to 0x7F, NUL included, so each ASCII character that needs an escape
  // is covered. The counter is an int because a signed char could never reach 0x80 and the loop
  // would not end.
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // Picked for the places where a hand-written serializer can drift from the library: escapes in
  // keys and values, the largest unsigned 64-bit number, fractions and exponents, empty
  // containers, and a bare string or null as the whole result. "x\xFF\xC3y" is not valid UTF-8: FF
  // never occurs in it, and C3 needs a continuation byte but is followed by y.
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

// A crash is reported inside the envelope: the HTTP status stays 200 and the request's id is still
// returned. The answer puts "Internal error: " before the message, the log line does not.
TEST(EnvelopeTest, ThrowingMethodIsAnsweredAsInternalErrorAndLogged) {
  struct Row {
    std::string name;
    // Throws when called. The last row throws an int, which has no what() to quote, so a fixed
    // text must take the message's place.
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
    // A fresh capture for each row, so the comparison below sees this row's line alone and also
    // fails if the crash were logged twice.
    testing::StderrCapture capture;
    HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"repo.boom","id":"q"})", false,
                                           [&](std::string_view, const Json&) -> RpcResult<Json> {
                                             row.crash();
                                             // Not reached, since crash() throws in all three
                                             // rows; it only gives the lambda a return on its
                                             // normal path.
                                             return Json();
                                           });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: )" +
                                 row.message + R"("},"id":"q"})");
    EXPECT_EQ(capture.text(), "[RPC] PANIC in method 'repo.boom': " + row.message + "\n");
  }
}

// The counterpart of the throwing case: an error that is returned keeps its own code and its
// message without a prefix, and is logged as "error", not "PANIC". The array [1] shows that an id
// need not be a number or a string.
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
  // The rows written as arrays give the members by position: version, method, params, id. In the
  // second row the id 0 must come back as 0 and not be taken for an absent one; where no id was
  // sent, the answer has none.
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
  // The body itself is a well-formed call, so only the body_error flag can be the cause of the
  // 400.
  HttpResponse response = answer_jsonrpc(R"({"jsonrpc":"2.0","method":"m"})", true, echo_method);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, unreadable_answer);
  const std::string* type = response.header("Content-Type");
  // Must stop the test on failure, because the next line dereferences the pointer.
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/json");
}

// Every cut of a valid request must be answered (never crash, never reach the method with a
// half-read name) with a parse error, or with the fixed answer when the cut splits a UTF-8 sequence.
TEST(EnvelopeTest, EveryTruncationIsAnsweredWithoutReachingTheMethod) {
  // The method name holds a two-byte character so that one cut falls inside it: the first 32 bytes
  // end after C3 and before A9, which is the case for the fixed answer with status 400.
  const std::string good =
      "{\"jsonrpc\":\"2.0\",\"method\":\"syst\xc3\xa9m.ping\",\"params\":{\"a\":[1,2]},\"id\":7}";
  testing::StderrCapture capture;
  // Starts with the empty body and stops one byte short of the whole request, which would be valid
  // and would reach the method.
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
      // The first brace closes the error and the second the answer, so no id may follow the
      // message, even when the cut came after the id's digit.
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
    // The masks change the lowest bit, the bit that separates upper from lower case, the top bit,
    // and all bits. Some results are still valid calls: m ^ 0x20 is M, which echo_method answers.
    // With 0x80 an ASCII byte becomes one that is not UTF-8 on its own.
    for (unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ flip);
      // The cast makes the mask print as a number; an unsigned char would be printed as a
      // character.
      SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(flip));
      HttpResponse response = answer_jsonrpc(bad, false, echo_method);
      ASSERT_TRUE(response.status == 200 || response.status == 400);
      EXPECT_TRUE(response.body.starts_with(R"({"jsonrpc":"2.0",)")) << response.body;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Short reads answered on the calling thread

namespace fs = std::filesystem;

// Leaves body_error unset, so the request counts as read whole; a test that wants a broken body
// sets it afterwards.
HttpRequest rpc_request(std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/rpc";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Inserts the three values without escaping them, so they must not contain quotes, backslashes or
// control characters.
std::string read_body(std::string_view repo, std::string_view branch, std::string_view path) {
  return R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":")" + std::string(repo) +
         R"(","branch":")" + std::string(branch) + R"(","path":")" + std::string(path) + R"("},"id":1})";
}

// A registry with "rw" (read-write) and "ro" (read-only), each holding a trunk check-in and a check-in
// on branch "feature".
class ShortReadTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::StderrCapture quiet;  // the registry logs its registrations
    state_ = ServerState::create(ServerConfig{dir_.path()});
    for (const auto& [name, writable] : {std::pair{"rw", true}, std::pair{"ro", false}}) {
      const fs::path db = dir_ / name / "db.quarvel";
      fs::create_directories(db.parent_path());
      Result<std::shared_ptr<Repository>> repo = Repository::init(db);
      ASSERT_TRUE(repo);
      // The contents exercise different answers: plain text, text that needs JSON escapes, and
      // bytes that are not UTF-8. The last is given the length 3 explicitly, because its second
      // byte is NUL and would end a plain literal.
      Result<std::string> trunk = (*repo)
                                      ->commit()
                                      .initial()
                                      .message("base")
                                      .author("t")
                                      .file("a.txt", "alpha\n")
                                      .file("dir/b.txt", "beta \"quoted\" \\ \t")
                                      .file("bin.dat", std::string("\xff\x00\x01", 3))
                                      .execute();
      ASSERT_TRUE(trunk) << trunk.error().debug();
      // Gives a.txt another content than on trunk, so that reads of the two branches have
      // different answers.
      Result<std::string> feature = (*repo)
                                        ->commit()
                                        .parent(*trunk)
                                        .branch("feature")
                                        .message("f")
                                        .author("t")
                                        .file("a.txt", "on feature")
                                        .execute();
      ASSERT_TRUE(feature) << feature.error().debug();
      // Registered under the directory's name only after both check-ins are written; the flag is
      // what makes "ro" read-only to the server.
      ASSERT_TRUE(state_->register_repo(name, db, writable));
    }
  }

  // What a call came to: the response (absent when it was left to a worker) and the log lines.
  struct Outcome {
    std::optional<HttpResponse> response;
    std::string log;
  };
  Outcome at_once(const HttpRequest& request) {
    testing::StderrCapture capture;
    std::optional<HttpResponse> response = try_answer_jsonrpc_now(request, *state_);
    return {std::move(response), capture.text()};
  }
  // Runs on the test's own thread in spite of the name. It always has a response, which is why
  // expect_same checks only `got` before dereferencing.
  Outcome by_worker(const HttpRequest& request) {
    testing::StderrCapture capture;
    HttpResponse response = handle_jsonrpc(request, state_);
    return {std::move(response), capture.text()};
  }

  void expect_same(const Outcome& got, const Outcome& expected) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, expected.response->status);
    EXPECT_EQ(got.response->headers, expected.response->headers);
    EXPECT_EQ(got.response->body, expected.response->body);
    EXPECT_EQ(got.log, expected.log);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the caller gets a null pointer.
  std::shared_ptr<Repository> repo(const std::string& name) {
    Result<std::shared_ptr<Repository>> found = state_->get_repo(name);
    EXPECT_TRUE(found);
    return found ? *found : nullptr;
  }

  // Declared before state_ so that it is destroyed after it: the server state lets go of its
  // repositories while the directory object still exists.
  zq::testing::TempDir dir_;
  std::shared_ptr<ServerState> state_;
};

TEST_F(ShortReadTest, AnswersAtOnceAreTheWorkersAnswersByteForByte) {
  struct Row {
    std::string body;
    bool at_once;
  };
  const Row rows[] = {
      {read_body("rw", "trunk", "a.txt"), true},
      {read_body("rw", "trunk", "dir/b.txt"), true},
      {read_body("rw", "trunk", "bin.dat"), true},
      {read_body("ro", "trunk", "a.txt"), true},
      {read_body("rw", "feature", "a.txt"), true},
      {read_body("ro", "feature", "dir/b.txt"), true},
      // Errors of the method are answered at once too, and logged once.
      {read_body("rw", "trunk", "missing.txt"), true},
      {read_body("rw", "nobranch", "a.txt"), true},
      {read_body("nope", "trunk", "a.txt"), true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":"rw","branch":"trunk"},"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":"rw","path":"a.txt"},"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":["rw","trunk","a.txt"],"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","id":1})", true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":"rw","branch":"trunk","path":"a.txt"}})",
       true},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":"ro","branch":"trunk","path":"a.txt"},"id":"q"})",
       true},
      {R"(["2.0","repo.readFile",{"repo":"rw","branch":"trunk","path":"a.txt"},[7]])", true},
      // Left to a worker: no repository named (picking one takes the registry twice), another method,
      // and bodies that are not a well-formed call of the method.
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"branch":"trunk","path":"a.txt"},"id":1})",
       false},
      {R"({"jsonrpc":"2.0","method":"repo.stat","params":{"repo":"rw","path":"a.txt"},"id":1})", false},
      {R"({"jsonrpc":"2.0","method":"repo.listFiles","params":{"repo":"rw","branch":"trunk"},"id":1})",
       false},
      {R"({"jsonrpc":"2.0","method":"repo.readFiles","params":{"repo":"rw"},"id":1})", false},
      {R"({"jsonrpc":"1.0","method":"repo.readFile","params":{"repo":"rw","branch":"trunk","path":"a.txt"}})",
       false},
      {R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"repo":"rw",)", false},
      {R"({"method":"repo.readFile","params":{"repo":"rw","branch":"trunk","path":"a.txt"}})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const HttpRequest request = rpc_request(row.body);
    // The attempt comes before the worker's call for the same body, so that call cannot have
    // prepared anything for it.
    const Outcome now = at_once(request);
    const Outcome worker = by_worker(request);
    if (!row.at_once) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // response to dereference.
      EXPECT_FALSE(now.response) << now.response->body;
      EXPECT_EQ(now.log, "");
      continue;
    }
    expect_same(now, worker);
  }

  // A body the reader could not take whole, and one too large to look into here, go to a worker.
  HttpRequest broken = rpc_request(read_body("rw", "trunk", "a.txt"));
  // The body is one that is answered at once in the table above, so the flag alone must send it to
  // a worker.
  broken.body_error = "unexpected end of stream";
  EXPECT_FALSE(at_once(broken).response);
  // The same call with 5000 bytes of padding in an extra member, which makes the body larger than
  // what is looked into on the calling thread.
  const std::string padded = R"({"jsonrpc":"2.0","method":"repo.readFile","pad":")" + std::string(5000, 'x') +
                             R"(","params":{"repo":"rw","branch":"trunk","path":"a.txt"},"id":1})";
  EXPECT_FALSE(at_once(rpc_request(padded)).response);
}

// Whatever would make the read wait sends it to a worker without a trace; once the obstacle is gone,
// it is answered at once again, with the worker's answer.
TEST_F(ShortReadTest, ReadThatWouldWaitIsLeftToAWorkerWithoutATrace) {
  using Release = std::function<void()>;
  // `obstruct` returns only when its obstacle is in place, and hands back the function that
  // removes it and waits until it is gone. No sleeps are needed on either side.
  struct Row {
    const char* name;
    std::function<Release(ShortReadTest& test)> obstruct;
  };
  const Row rows[] = {
      {"reads on other threads hold every connection kept for reads like this one",
       [](ShortReadTest& test) {
         std::shared_ptr<Repository> repo = test.repo("rw");
         // Shared pointers, here and in the other rows, because the state must outlive this lambda
         // and because std::function needs a copyable target, while promises and threads can only
         // be moved.
         auto done = std::make_shared<std::promise<void>>();
         // One promise has to wake all the readers, which takes a shared_future; a plain future
         // has a single owner.
         std::shared_future<void> finished = done->get_future().share();
         auto readers = std::make_shared<std::vector<std::thread>>();
         // The number of such connections is bounded; the loop is too.
         for (int i = 0; i < 64; ++i) {
           auto holding = std::make_shared<std::promise<bool>>();
           std::future<bool> held = holding->get_future();
           readers->emplace_back([repo, holding, finished] {
             // Must exist before connection() is called: it makes the call fail when no connection
             // is free, where it would otherwise wait, and that failure is how the loop learns
             // that all are taken.
             NoWaitAttempt attempt;
             Result<PooledConnection> conn = repo->db().connection();
             holding->set_value(conn.has_value());
             // Sleeps with the connection still leased; it is given back when the thread ends. The
             // thread that got none ends at once, but is joined with the rest.
             if (conn) finished.wait();
           });
           // Blocks until the new thread has reported, so connections are taken one at a time and
           // the first refusal ends the loop.
           if (!held.get()) break;
         }
         return Release([readers, done] {
           // Wakes the readers, and the joins then make sure their connections are back before the
           // test reads again.
           done->set_value();
           for (std::thread& reader : *readers) reader.join();
         });
       }},
      {"a check-in of another thread holds the write lock",
       [](ShortReadTest& test) {
         std::shared_ptr<Repository> repo = test.repo("rw");
         auto locked = std::make_shared<std::promise<void>>();
         auto done = std::make_shared<std::promise<void>>();
         // Lock, transaction and rollback all stay on this one thread. The rollback comes before
         // `lock` goes out of scope, so no transaction is open when the next writer gets in.
         auto writer = std::make_shared<std::thread>([repo, locked, finished = done->get_future().share()] {
           WriteLock lock = repo->db().lock_writes();
           EXPECT_TRUE(repo->db().begin_immediate());
           // Set only after the transaction has begun; the test thread waits for it, so the read
           // cannot slip in ahead of the writer.
           locked->set_value();
           finished.wait();
           EXPECT_TRUE(repo->db().rollback());
         });
         locked->get_future().wait();
         return Release([writer, done] {
           done->set_value();
           writer->join();
         });
       }},
      {"another process's writer holds the file",
       [](ShortReadTest& test) {
         // Keeps the leased connection, and with it the open transaction, after this lambda and
         // its `outside` are gone.
         auto other = std::make_shared<std::optional<PooledConnection>>();
         // A second Database object on the same file plays the part of the other process.
         Result<Database> outside = Database::open_rw(test.dir_ / "rw" / "db.quarvel");
         EXPECT_TRUE(outside);
         if (outside) {
           Result<PooledConnection> conn = outside->connection();
           EXPECT_TRUE(conn && (*conn)->execute("BEGIN EXCLUSIVE"));
           if (conn) other->emplace(std::move(*conn));
         }
         return Release([other] {
           if (*other) {
             EXPECT_TRUE((**other)->execute("ROLLBACK"));
           }
           // Follows the ROLLBACK, so the connection is given up with no transaction left open on
           // it.
           other->reset();
         });
       }},
  };
  // One path that exists and one that does not: a method error must be held back just like a
  // result while the read is obstructed.
  for (const std::string path : {"a.txt", "missing.txt"}) {
    const HttpRequest request = rpc_request(read_body("rw", "trunk", path));
    const Outcome expected = by_worker(request);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + path);
      Release release = row.obstruct(*this);
      const Outcome held_up = at_once(request);
      // EXPECT and not ASSERT: leaving the test before release() would destroy threads that are
      // still joinable, which terminates the program.
      EXPECT_FALSE(held_up.response);
      EXPECT_EQ(held_up.log, "");
      release();
      expect_same(at_once(request), expected);
      expect_same(by_worker(request), expected);
    }
    // The repository's one read-write connection being in use holds nothing up: such reads have
    // read-only connections of their own.
    std::optional<PooledConnection> lease;
    Result<PooledConnection> conn = repo("rw")->db().connection();
    ASSERT_TRUE(conn);
    // The lease lasts until the end of this pass, so the obstacles for the next path start with
    // the connection free again.
    lease.emplace(std::move(*conn));
    expect_same(at_once(request), expected);
  }
}

// On the I/O thread: a short read held up comes back with a retry that does not wait either, and with
// the worker's work; other calls come back with the worker's work alone.
TEST_F(ShortReadTest, HeldUpShortReadIsRetriedBeforeItGoesToAWorker) {
  const HttpRequest read = rpc_request(read_body("rw", "trunk", "a.txt"));
  const Outcome expected = by_worker(read);
  std::optional<Outcome> retried;
  {
    // A write holding the repository's write lock holds reads like this one up.
    WriteLock held = repo("rw")->db().lock_writes();
    testing::StderrCapture capture;
    Answer answer = start_jsonrpc(read, state_);
    // These three must hold before the retry is called below; `rest` is only checked for being
    // there and is not run.
    ASSERT_FALSE(answer.response);
    ASSERT_TRUE(answer.rest);
    ASSERT_TRUE(answer.retry);
    EXPECT_FALSE(answer.retry()) << "the write lock is still held";
    EXPECT_EQ(capture.text(), "");
    // Released by hand before the block ends, so that the second retry can succeed while the
    // capture is still active.
    held.unlock();
    // Braced initializers are evaluated from left to right, so the retry runs first and the text
    // then includes anything it logged.
    retried.emplace(Outcome{answer.retry(), capture.text()});
  }
  expect_same(*retried, expected);

  // Other calls, and a read that names no repository (picking one takes the registry twice), are
  // never tried here.
  for (const char* body :
       {R"({"jsonrpc":"2.0","method":"repo.stat","params":{"repo":"rw","path":"a.txt"},"id":1})",
        R"({"jsonrpc":"2.0","method":"repo.readFile","params":{"branch":"trunk","path":"a.txt"},"id":1})"}) {
    SCOPED_TRACE(body);
    const HttpRequest request = rpc_request(body);
    Answer answer = start_jsonrpc(request, state_);
    EXPECT_FALSE(answer.response);
    EXPECT_TRUE(answer.rest);
    // No retry means that the I/O thread has nothing to try again and goes straight to the
    // worker's part.
    EXPECT_FALSE(answer.retry);
  }
}

}  // namespace
}  // namespace zq::server
