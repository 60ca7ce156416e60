/*
 * Checks that loggers turn on and off with the sinks attached, whether a logger was made before
 * the first capture or during it. Nested captures show that dropping one of two listeners leaves
 * logging on.
 */
#include "engine/core/log.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vevodaz::log {
namespace {

using spdlog::level::level_enum;

TEST(Log, LoggersAreOffWhileNoSinkListensAndOnWhileOneDoes) {
  auto early = get("core::log_test::early");
  // Critical is the highest level a record can have, so a logger that refuses it refuses
  // everything.
  EXPECT_FALSE(early->should_log(level_enum::critical)) << "no sink: nothing is formatted";
  {
    testing::LogCapture outer;
    auto late = get("core::log_test::late");
    for (const auto& logger : {early, late}) EXPECT_TRUE(logger->should_log(level_enum::trace)) << logger->name();
    {
      testing::LogCapture inner;
    }
    EXPECT_TRUE(early->should_log(level_enum::debug)) << "one sink still listens";
    early->debug("seen {}", 1);
    late->trace("seen {}", 2);
    EXPECT_EQ(outer.count("core::log_test::early", level_enum::debug, "seen 1"), 1);
    EXPECT_EQ(outer.count("core::log_test::late", level_enum::trace, "seen 2"), 1);
  }
  EXPECT_FALSE(early->should_log(level_enum::critical));
  EXPECT_FALSE(get("core::log_test::late")->should_log(level_enum::critical));
}

}  // namespace
}  // namespace vevodaz::log
