#include "engine/platform/process_presence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "testing/fake_process_table.h"

namespace vevodaz::platform {
namespace {

TEST(ProcessPresence, OnlyNoSuchProcessMeansGone) {
  testing::FakeProcessTable processes;
  processes.answer(100, 0);
  processes.answer(101, EPERM);   // another user's process: it exists
  processes.answer(102, ESRCH);
  processes.answer(103, EINVAL);  // an answer we cannot read: nothing is known
  EXPECT_EQ(process_presence(100), ProcessPresence::kPresent);
  EXPECT_EQ(process_presence(101), ProcessPresence::kPresent);
  EXPECT_EQ(process_presence(102), ProcessPresence::kGone);
  EXPECT_EQ(process_presence(103), ProcessPresence::kPresent);
  EXPECT_EQ(processes.queries(), 4);
}

TEST(ProcessPresence, IdsThatNameNoProcessAreGoneWithoutAsking) {
  testing::FakeProcessTable processes;
  processes.answer(0, 0);
  processes.answer(-1, 0);
  EXPECT_EQ(process_presence(0), ProcessPresence::kGone);
  EXPECT_EQ(process_presence(UINT32_MAX), ProcessPresence::kGone);          // kill(-1, 0): every process
  EXPECT_EQ(process_presence(0x80000000u), ProcessPresence::kGone);         // a process group
  EXPECT_EQ(processes.queries(), 0);
}

TEST(ProcessPresence, TheSystemQueryFindsThisProcess) {
  EXPECT_EQ(process_presence(static_cast<std::uint32_t>(::getpid())), ProcessPresence::kPresent);
}

}  // namespace
}  // namespace vevodaz::platform
