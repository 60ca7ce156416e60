/*
 * Runs the guarded write and the provider change against a real models.yml in a temporary home,
 * with small functions in place of the database. step() counts its runs in steps_ and returns a
 * fixed result, so a test can tell a refusal before the write (no run) from a failure after it
 * (one run). The checks look at exact bytes on disk, the file mode and leftover temporary files.
 * Error texts are compared whole, with their category prefix.
 */
#include "engine/tools/omp_config/commit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>

#include "engine/tools/omp_config/models_text.h"
#include "testing/temp_home.h"

namespace vevodaz::omp_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const json::value kAcme = json::parse(R"({"baseUrl":"https://a.example","apiKey":"ka"})");

class OmpCommitTest : public testing::TempHomeTest {
 protected:
  fs::path models() const { return home_.path() / ".omp" / "agent" / "models.yml"; }
  std::optional<std::string> on_disk() const { return testing::read_file(models()); }
  // Permission bits only; 0 stands for a file that cannot be examined and equals none of the
  // expected modes.
  unsigned mode() const {
    struct stat st {};
    return ::stat(models().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // The chmod sets the mode whatever the umask made of it, and the default 0644 lets a test see
  // the change to 0600.
  void put(std::string_view text, mode_t m = 0644) {
    home_.write(models().lexically_relative(home_.path()), text);
    ::chmod(models().c_str(), m);
  }
  // A database step that records that it ran and answers `result`.
  std::function<Result<bool>()> step(Result<bool> result) {
    // The result is captured by copy because the function outlives the argument; `this` ties it to
    // the fixture's counter.
    return [this, result] {
      ++steps_;
      return result;
    };
  }
  static Result<bool> db_error() { return std::unexpected(AppError::database("disk I/O error")); }
  bool no_temp_files() const {
    for (const auto& e : fs::directory_iterator(models().parent_path())) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) return false;
    }
    return true;
  }
  int steps_ = 0;
};

TEST_F(OmpCommitTest, AddCreatesThePrivateFileAndRunsTheStep) {
  // expects_key is false, as for an add, so a key already in the file would be refused.
  auto got = change_and_commit<bool>("acme", &kAcme, false, step(true));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(steps_, 1);
  // With no file the old text is empty, so the editor appends the providers line and then the
  // entry at an indent of 2.
  EXPECT_EQ(on_disk(), "providers:\n  acme:\n    baseUrl: https://a.example\n    apiKey: ka\n");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(get_providers().value(), json::parse(R"({"acme":{"baseUrl":"https://a.example","apiKey":"ka"}})"));
}

TEST_F(OmpCommitTest, FailedStepAfterCreatingTheFileDeletesIt) {
  auto got = change_and_commit<bool>("acme", &kAcme, false, step(db_error()));
  EXPECT_EQ(got.error().to_string(), AppError::database("disk I/O error").to_string());
  // There were no old bytes, so the rollback is a deletion and must not leave an empty file.
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_TRUE(no_temp_files());
}

TEST_F(OmpCommitTest, FailedStepAfterUpdatePutsTheOldBytesBackPrivate) {
  // The edit itself writes plain line feeds, so only the saved bytes can bring back these CRLF
  // line ends and the comment.
  const std::string before = "# mine\r\nproviders:\r\n  acme:\r\n    auth: none   # old\r\n";
  put(before, 0644);
  auto got = change_and_commit<bool>("acme", &kAcme, true, step(db_error()));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(on_disk(), before);
  // The rollback writes privately too, so the former 0644 does not come back.
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(no_temp_files());
}

TEST_F(OmpCommitTest, UpdateTurns0644Into0600) {
  put("providers:\n  acme:\n    auth: none\n", 0644);
  ASSERT_TRUE(change_and_commit<bool>("acme", &kAcme, true, step(true)).has_value());
  EXPECT_EQ(mode(), 0600u);
  // The value replaces the whole entry: the old auth field is gone, not merged.
  EXPECT_EQ(on_disk(), "providers:\n  acme:\n    baseUrl: https://a.example\n    apiKey: ka\n");
}

TEST_F(OmpCommitTest, FileChangedBeforeTheRollbackStaysAndTheConflictIsReported) {
  put("providers:\n  acme:\n    auth: none\n");
  // The step runs after the write and before the rollback, which is the one moment where it can
  // act as the other program.
  auto got = change_and_commit<bool>("acme", &kAcme, true, [&]() -> Result<bool> {
    put("providers: {}  # the user's save\n");
    return db_error();
  });
  // The rollback's error takes the place of the step's, so the database error is not what the
  // caller sees.
  EXPECT_EQ(got.error().to_string(), "并发冲突: omp.errors.rollbackConflict");
  EXPECT_EQ(on_disk(), "providers: {}  # the user's save\n");
}

TEST_F(OmpCommitTest, ExternalChangeBetweenReadAndWriteIsRefused) {
  put("providers:\n  acme:\n    auth: none\n");
  const std::optional<std::string> read = on_disk();
  put("providers:\n  acme:\n    auth: oauth\n");  // the user saves after our read
  // Called directly with the stale bytes, because change_and_commit reads the file itself and
  // would see the newer text.
  auto got = write_and_commit<bool>(models(), read, "providers: {}\n", step(true));
  EXPECT_EQ(got.error().to_string(), "并发冲突: omp.errors.externalChange");
  EXPECT_EQ(on_disk(), "providers:\n  acme:\n    auth: oauth\n");
  EXPECT_EQ(steps_, 0);
  // A file that appeared since a read that found none is a change too.
  EXPECT_EQ(write_and_commit<bool>(models(), std::nullopt, "x: 1\n", step(true)).error().to_string(),
            "并发冲突: omp.errors.externalChange");
  EXPECT_TRUE(no_temp_files());
}

TEST_F(OmpCommitTest, NewContentOfOneMebibyteIsWrittenOneMoreByteIsNot) {
  // The content need not hold providers, since write_and_commit compares and writes bytes without
  // parsing them.
  const std::string exact(kMaxFileBytes, '#');
  ASSERT_TRUE(write_and_commit<void>(models(), std::nullopt, exact, nullptr).has_value());
  EXPECT_EQ(on_disk()->size(), kMaxFileBytes);
  const std::string over(kMaxFileBytes + 1, '#');
  // `exact` matches the disk, so the size is the only ground for this refusal.
  EXPECT_EQ(write_and_commit<void>(models(), exact, over, nullptr).error().to_string(),
            "配置错误: omp.errors.fileTooLarge");
  EXPECT_EQ(on_disk()->size(), kMaxFileBytes);
}

TEST_F(OmpCommitTest, RefusalsLeaveFileAndDatabaseAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool legacy_json;
    std::string key;
    bool with_value, expects_key;
    std::string error;
  };
  // The anchor in "acme: &a" parses but cannot be spliced. The byte FF fails the UTF-8 check while
  // the file is read, ahead of the parse, which is why that case reports invalidYaml and not
  // manualEdit.
  const std::vector<Case> cases = {
      {"duplicate, even identical", "providers:\n  acme:\n    baseUrl: https://a.example\n    apiKey: ka\n", false,
       "acme", true, false, "配置错误: omp.errors.duplicateProvider"},
      {"legacy models.json", std::nullopt, true, "acme", true, false, "配置错误: omp.errors.legacyModelsJson"},
      {"does not parse", "providers: [\n", false, "acme", true, true, "配置错误: omp.errors.manualEdit"},
      {"cannot splice", "providers:\n  acme: &a\n    auth: none\n", false, "acme", true, true,
       "配置错误: omp.errors.manualEdit"},
      {"not UTF-8", "providers:\n  acme: {auth: \xff}\n", false, "acme", true, true,
       "配置错误: omp.errors.invalidYaml"},
  };
  for (const auto& c : cases) {
    // Clears the directory so that a models.yml or models.json from the previous case cannot
    // decide this one.
    fs::remove_all(models().parent_path());
    if (c.file) put(*c.file, 0644);
    if (c.legacy_json) home_.write(".omp/agent/models.json", "{}");
    steps_ = 0;
    auto got = change_and_commit<bool>(c.key, c.with_value ? &kAcme : nullptr, c.expects_key, step(true));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    EXPECT_EQ(steps_, 0) << c.name;
    // Where the case has no file, this also checks that none was created.
    EXPECT_EQ(on_disk(), c.file) << c.name;
  }
  // The same text as in the "does not parse" case: a plain read reports invalidYaml where a change
  // reports manualEdit.
  put("providers: [\n");
  EXPECT_EQ(get_providers().error().to_string(), "配置错误: omp.errors.invalidYaml");
}

TEST_F(OmpCommitTest, AKeyMissingFromTheFileOnlyRunsTheStep) {
  const std::string before = "providers:\n  other:\n    auth: none\n";
  put(before, 0644);
  // value_or(false) turns an error into a failed comparison instead of an access without a value.
  EXPECT_EQ(change_and_commit<bool>("acme", &kAcme, true, step(true)).value_or(false), true);  // update
  EXPECT_EQ(change_and_commit<bool>("acme", nullptr, true, step(true)).value_or(false), true);  // delete
  EXPECT_EQ(steps_, 2);
  EXPECT_EQ(on_disk(), before);
  // The file was not rewritten, so even its looser mode stays.
  EXPECT_EQ(mode(), 0644u);
}

TEST_F(OmpCommitTest, DeleteRemovesTheEntry) {
  put("providers:\n  acme:\n    auth: none\n  b:\n    auth: none\n");
  ASSERT_TRUE(change_and_commit<bool>("acme", nullptr, true, step(true)).has_value());
  EXPECT_EQ(on_disk(), "providers:\n  b:\n    auth: none\n");
}

TEST_F(OmpCommitTest, AThrowingStepRestoresThenRethrows) {
  const std::string before = "providers:\n  acme:\n    auth: none\n";
  put(before);
  std::function<Result<bool>()> throws = []() -> Result<bool> { throw std::runtime_error("boom"); };
  // The cast to void is there because the result is marked nodiscard.
  EXPECT_THROW((void)change_and_commit<bool>("acme", &kAcme, true, throws), std::runtime_error);
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(mode(), 0600u);
  // The lock was released (and its poison mark is cleared by the next taker).
  EXPECT_TRUE(get_providers().has_value());
}

}  // namespace
}  // namespace vevodaz::omp_config
