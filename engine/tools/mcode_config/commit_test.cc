/*
 * Drives `write_and_commit` against a real file in a temporary home, with edits and steps that
 * succeed, fail, throw or let another program interfere. The fixture builds these callbacks and
 * counts their runs, so the tests check the order of the phases as well as the error returned.
 * After each outcome the file's bytes, and where it matters its mode, show whether a rollback took
 * place.
 */
#include "engine/tools/mcode_config/commit.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/config_write.h"
#include "testing/temp_home.h"

namespace vevodaz::mcode_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

class WriteAndCommitTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path file() const { return home_.path() / "tool" / "config.toml"; }

  // An edit that writes `text` as the tool writers do (staged, 0600).
  FileEdit writes(std::string text) {
    // `text` is captured by value because the callback runs after `writes` has returned; a
    // reference would dangle.
    return [this, text]() -> Result<void> {
      ++edits;
      return config::atomic_write_private(file(), text);
    };
  }
  // A step that runs `meanwhile` (another program at work) and then fails.
  CommitStep fails_after(std::function<void()> meanwhile = {}) {
    return [this, meanwhile]() -> Result<void> {
      ++steps;
      // Calling an empty `std::function` throws, which would send the plain failure cases down the
      // fault path instead.
      if (meanwhile) meanwhile();
      return std::unexpected(AppError::database("injected save failure"));
    };
  }

  // GoogleTest builds a new fixture for each test, so both counts start at zero. A count of zero
  // later proves that the callback was never reached.
  int edits = 0;
  int steps = 0;
};

TEST_F(WriteAndCommitTest, ASuccessfulStepKeepsTheEdit) {
  auto r = write_and_commit(file(), writes("new = 1\n"), [this]() -> Result<void> {
    ++steps;
    EXPECT_EQ(read_file(file()), "new = 1\n");  // the step runs after the file is in place
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(read_file(file()), "new = 1\n");
  // Without a step the edit alone decides.
  ASSERT_TRUE(write_and_commit(file(), writes("newer = 2\n"), {}).has_value());
  EXPECT_EQ(read_file(file()), "newer = 2\n");
}

TEST_F(WriteAndCommitTest, AFailedStepPutsTheFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    unsigned mode;
    std::string edit;
  };
  // The edit leaves the file at 0600, so the 0644 and 0640 cases pass only when the rollback
  // restores the mode too. In the last case the bytes never differ and the mode alone shows the
  // restore.
  const std::vector<Case> cases = {
      {"created file removed", std::nullopt, 0, "new = 1\n"},
      {"0644 kept", "old = 1 # mine\n", 0644, "new = 1\n"},
      {"0600 kept", "old = 1\n", 0600, "new = 1\n"},
      {"edit changed nothing", "old = 1\n", 0640, "old = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without the directory, so a file from the previous case cannot stand in for "no file"
    // or add to the count below.
    fs::remove_all(file().parent_path());
    if (c.before) {
      home_.write("tool/config.toml", *c.before);
      ::chmod(file().c_str(), c.mode);
    }
    auto r = write_and_commit(file(), writes(c.edit), fails_after());
    ASSERT_FALSE(r.has_value());
    // Compared with a freshly built error: after a successful rollback the step's error carries no
    // extra wrapping.
    EXPECT_EQ(r.error().to_string(), AppError::database("injected save failure").to_string());
    EXPECT_EQ(read_file(file()), c.before);
    if (c.before) EXPECT_EQ(file_mode(file()), c.mode);
    std::vector<std::string> left;
    // The directory outlives the removal of a file the edit created, so it can be listed and must
    // then be empty.
    for (const auto& e : fs::directory_iterator(file().parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), c.before ? 1u : 0u) << "no temporary file is left";
  }
}

TEST_F(WriteAndCommitTest, AFileChangedAfterOurWriteIsNeverRolledBack) {
  const std::string refused = "Config changed after Vevodaz wrote it; refusing to roll back " + file().string();
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::optional<std::string> after;
  };
  // Both differ from the captured "new = 1\n", one by its bytes and one by having no file at all.
  const std::vector<Case> cases = {
      {"replaced by the tool", [this] { home_.write("tool/config.toml", "tool = 'saved'\n"); }, "tool = 'saved'\n"},
      {"deleted by the user", [this] { fs::remove(file()); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write("tool/config.toml", "old = 1\n");
    auto r = write_and_commit(file(), writes("new = 1\n"), fails_after(c.meanwhile));
    ASSERT_FALSE(r.has_value());
    // The refusal itself is a concurrency error, but it reaches the caller as text inside the
    // message that joins it with the step's error.
    EXPECT_TRUE(r.error().is<AppError::Message>());
    EXPECT_EQ(r.error().to_string(), "Config update failed (数据库错误: injected save failure); restoring " +
                                         file().string() + " also failed: 并发冲突: " + refused)
        << r.error().to_string();
    // The file holds what the other program left, neither "old = 1\n" nor "new = 1\n".
    EXPECT_EQ(read_file(file()), c.after);
  }
}

TEST_F(WriteAndCommitTest, AFaultInTheStepRestoresThenContinues) {
  home_.write("tool/config.toml", "old = 1\n");
  ::chmod(file().c_str(), 0644);
  // The exception still reaches the caller, and by then the rollback has run, so the file can be
  // checked right after.
  EXPECT_THROW((void)write_and_commit(file(), writes("new = 1\n"),
                                      []() -> Result<void> { throw std::runtime_error("step crashed"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(file()), "old = 1\n");
  EXPECT_EQ(file_mode(file()), 0644u);

  // A fault in the edit, after it wrote: nothing was captured, the previous bytes come back.
  EXPECT_THROW((void)write_and_commit(file(),
                                      [this]() -> Result<void> {
                                        (void)config::atomic_write_private(file(), "half = 1\n");
                                        // By now the edit has replaced the bytes and set 0600, so
                                        // returning the old content needs a real restore.
                                        throw std::runtime_error("edit crashed");
                                      },
                                      fails_after()),
               std::runtime_error);
  EXPECT_EQ(read_file(file()), "old = 1\n");
  // The first call used a step of its own that does not count, so zero here shows that the
  // faulting edit kept the second step from running.
  EXPECT_EQ(steps, 0);
}

TEST_F(WriteAndCommitTest, FailuresBeforeTheStepNeverRunIt) {
  // The edit's own error comes back unchanged, with no step and no rollback.
  home_.write("tool/config.toml", "old = 1\n");
  auto refused = write_and_commit(
      file(), []() -> Result<void> { return std::unexpected(AppError::config("Invalid Kimi Code table")); },
      fails_after());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "配置错误: Invalid Kimi Code table");
  EXPECT_EQ(steps, 0);

  // A path that cannot be read (not missing) stops everything before the edit.
  fs::remove(file());
  // A directory in the file's place exists but cannot be read as a file, and unlike permission
  // bits this also holds for a privileged user.
  fs::create_directories(file());
  auto unreadable = write_and_commit(file(), writes("new = 1\n"), fails_after());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<AppError::Io>()) << unreadable.error().to_string();
  // The previous bytes are read before the edit runs, so a failure there leaves both counters at
  // zero.
  EXPECT_EQ(edits, 0);
  EXPECT_EQ(steps, 0);
}

}  // namespace
}  // namespace vevodaz::mcode_config
