#include "log.h"

#include <gtest/gtest.h>

#include <optional>

namespace zq::server {
namespace {

// Held lines wait, in the order logged, until written or until what holds them goes; a holding that
// ends gives the thread back whatever held its lines before.
TEST(LogTest, HeldLinesWaitUntilWrittenAndHoldingsNest) {
  ::testing::internal::CaptureStderr();
  std::optional<HeldLogLines> outer(std::in_place);
  {
    HeldLogLines::Holding holding(*outer);
    log_line("[HTTP] GET /one");
    {
      HeldLogLines inner;
      {
        HeldLogLines::Holding nested(inner);
        log_line("[WebDAV] nested");
      }
      log_line("[HTTP] GET /two");
    }  // the inner lines are written as it goes
  }
  log_line("[Server] not held");
  outer->write();
  log_line("[Server] after");
  {
    HeldLogLines::Holding holding(*outer);
    log_line("[HTTP] GET /three");
  }
  outer.reset();  // what is still held is written as it goes
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[WebDAV] nested\n[Server] not held\n[HTTP] GET /one\n[HTTP] GET /two\n[Server] after\n"
            "[HTTP] GET /three\n");
}

}  // namespace
}  // namespace zq::server
