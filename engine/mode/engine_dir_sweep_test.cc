// The engine directory's own leftovers: a process killed while it saved live-state.json (or
// another file of the engine directory) leaves "{name}.tmp.{pid}.{nanos}.{counter}" beside it,
// which no journal record names. Recovery removes those of processes that are gone, and nothing
// else.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/operation.h"
#include "engine/mode/state.h"
#include "testing/temp_home.h"

namespace vevodaz::mode {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and was reaped).
pid_t a_gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class EngineDirSweepTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(EngineDirSweepTest, RecoveryRemovesTheTemporaryFilesOfKilledWritesOfTheEngineDirectory) {
  const fs::path dir = state::engine_dir();
  const std::string gone = std::to_string(a_gone_pid());
  const std::string mine = std::to_string(::getpid());
  struct Entry {
    std::string name;
    bool stays;
  };
  const Entry entries[] = {
      {"live-state.json", true},
      {"live-state.json.tmp." + gone + ".1734600000000000000.0", false},
      {"live-state.json.tmp." + gone + ".1734600000000000001.7", false},
      {"claude-tombstones.json.tmp." + gone + ".12.3", false},
      {"live-state.json.tmp." + mine + ".12.3", true},  // this process may be writing it now
      {"live-state.json.tmp." + gone + ".12", true},     // not the writer's form
      {"live-state.json.tmp.x" + gone + ".12.3", true},
      {"notes.tmp", true},
      {".tmp." + gone + ".1.2", true},
  };
  for (const auto& e : entries) home_.write(fs::path(".vantrel/vevodaz") / e.name, "{}");
  fs::create_directories(dir / "backups");
  home_.write(".vantrel/vevodaz/backups/live-state.json.tmp." + gone + ".1.2", "{}");  // not the folder itself

  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto settled = operation::settle(**db, "claude");
  ASSERT_TRUE(settled.has_value()) << settled.error().to_string();
  EXPECT_FALSE(settled->has_value());

  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::exists(dir / "backups" / ("live-state.json.tmp." + gone + ".1.2")));
}

}  // namespace
}  // namespace vevodaz::mode
