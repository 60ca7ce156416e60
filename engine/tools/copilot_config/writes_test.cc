// Writing providers.json together with a database step: the bytes and mode written, where cards and
// models go, what is refused before anything is written, other programs' changes around the commit,
// and the rollback after a failed or throwing database step.
#include "engine/tools/copilot_config/writes.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/copilot_config/files.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::copilot_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Takes the value outright, so it suits only fixture text that is known to parse.
json::value parse_writes(std::string_view text) { return formats::json::parse(text).value(); }

// Settings as a caller passes them: they do not name the card. The id given to save becomes the
// card's "name" and each model's "provider".
const char* kMain = R"({"provider":{"baseUrl":"https://api.example/v1","apiKey":"sk-main"},"models":[{"id":"gpt-x"}]})";

class CopilotWritesTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The hooks are process-wide and those set below capture a test's locals by reference, so one
  // left in place would reach into a finished test.
  void TearDown() override { set_write_hooks_for_testing({}); }

  fs::path path() const { return providers_path(); }
  // The default mode differs from the 0600 of a real write, so the mode also tells whether the
  // file was rewritten.
  void write(std::string_view text, mode_t mode = 0644) {
    home_.write(".copilot/providers.json", text);
    ::chmod(path().c_str(), mode);
  }
  // A commit puts a newly staged file in place, so an unchanged inode shows that none took place.
  // A missing file gives 0.
  ino_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Every file in the Copilot directory: a leftover temporary file shows up here.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(copilot_dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The database step: counts its runs and answers `fail` when set.
  int steps = 0;
  // Stays set until a test changes it, so each later step in the same test fails too.
  std::optional<std::string> fail;
  DatabaseStep step() {
    return [this]() -> Result<void> {
      // Counted before the failure is decided, so a failing run shows in `steps` as well.
      ++steps;
      if (fail) return std::unexpected(AppError::database(*fail));
      return {};
    };
  }
  Result<void> save(std::string_view id, const char* settings, bool reject = false) {
    // The explicit optional and step() select the general overload, which lets these tests do
    // without a database.
    return save_and_commit(id, std::optional<json::value>(parse_writes(settings)), reject, step());
  }
  // No settings means removal.
  Result<void> remove(std::string_view id) { return save_and_commit(id, std::nullopt, false, step()); }
};

TEST_F(CopilotWritesTest, CreatesTheFilePrettyPrivateWithAFinalLineFeed) {
  ASSERT_TRUE(save("main", kMain, true).has_value());
  // Comparing the whole text pins the indentation, the key order and the last line feed, which a
  // comparison of parsed values would miss.
  EXPECT_EQ(read_file(path()), R"({
  "providers": [
    {
      "name": "main",
      "baseUrl": "https://api.example/v1",
      "apiKey": "sk-main"
    }
  ],
  "models": [
    {
      "id": "gpt-x",
      "provider": "main"
    }
  ]
}
)");
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(steps, 1);
}

TEST_F(CopilotWritesTest, AFailedStepDeletesTheFileItCreated) {
  // No file exists at the first read, so the rollback has no bytes to put back and takes its
  // delete branch.
  fail = "injected save failure";
  auto r = save("main", kMain, true);
  ASSERT_FALSE(r.has_value());
  // After a successful rollback the step's own error comes back unwrapped.
  EXPECT_EQ(r.error().to_string(), AppError::database("injected save failure").to_string());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(CopilotWritesTest, A0644FileTurns0600AndARollbackRestoresItsBytes) {
  // The missing final line feed matters: had the rollback serialised the document again instead of
  // restoring the bytes, one would have been added.
  const std::string before = "{\n  \"keep\": true,\n  \"providers\": []\n}";
  write(before, 0644);
  ASSERT_TRUE(save("main", kMain).has_value());
  EXPECT_EQ(file_mode(path()), 0600u);

  // Starts again from the same bytes and the open mode, this time with a failing step.
  write(before, 0644);
  fail = "injected save failure";
  ASSERT_FALSE(save("main", kMain).has_value());
  EXPECT_EQ(read_file(path()), before);
  // The bytes come back but the mode does not, since the restore is staged as 0600 too.
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(files(), std::vector<std::string>{"providers.json"});
}

TEST_F(CopilotWritesTest, CardsKeepTheirPlacesAndModelsTheirPosition) {
  // The card sits between two others and its models are at 1 and 3, so both a moved card and a
  // misplaced model would show.
  write(R"({"providers":[{"name":"a","baseUrl":"https://a"},{"name":"main","baseUrl":"https://old"},{"name":"z","baseUrl":"https://z"}],
            "models":[{"id":"a1","provider":"a"},{"id":"old1","provider":"main"},{"id":"z1","provider":"z"},{"id":"old2","provider":"main"}],
            "extra":{"x":1}})");
  auto refused = save("main", kMain, /*reject=*/true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "GitHub Copilot CLI 的 providers.json 里已经有「main」 (GitHub Copilot CLI providers.json already has \"main\")");
  // The refusal comes from apply_provider, before the file or the database is reached.
  EXPECT_EQ(steps, 0);

  // The first old model was at 1, so n1 and n2 go between a1 and z1; the place of old2 simply
  // disappears.
  ASSERT_TRUE(save("main", R"({"provider":{"baseUrl":"https://new"},"models":[{"id":"n1"},{"id":"n2"}]})").has_value());
  EXPECT_EQ(read_providers(path()).value(),
            parse_writes(R"({"providers":[{"name":"a","baseUrl":"https://a"},{"name":"main","baseUrl":"https://new"},{"name":"z","baseUrl":"https://z"}],
                      "models":[{"id":"a1","provider":"a"},{"id":"n1","provider":"main"},{"id":"n2","provider":"main"},{"id":"z1","provider":"z"}],
                      "extra":{"x":1}})")
                .get_object());
  // A card without models gets its models at the end.
  ASSERT_TRUE(save("a", R"({"provider":{"baseUrl":"https://a"},"models":[{"id":"a1"}]})").has_value());
  ASSERT_TRUE(save("z", R"({"provider":{"baseUrl":"https://z"},"models":[{"id":"z1"}]})").has_value());
  // "bare" owns no model, so its insertion point is the length of the list, 1, and b1 lands behind
  // x.
  write(R"({"providers":[{"name":"bare","baseUrl":"https://b"},{"name":"o","baseUrl":"https://o"}],"models":[{"id":"x","provider":"o"}]})");
  ASSERT_TRUE(save("bare", R"({"provider":{"baseUrl":"https://b"},"models":[{"id":"b1"}]})").has_value());
  EXPECT_EQ(read_providers(path()).value().at("models"),
            parse_writes(R"([{"id":"x","provider":"o"},{"id":"b1","provider":"bare"}])"));
}

TEST_F(CopilotWritesTest, NoRewriteWhenNothingChanges) {
  // The same values as kMain produces, with the keys turned round at each level, so a comparison
  // of text would see a change.
  write(R"({"models":[{"provider":"main","id":"gpt-x"}],"providers":[{"apiKey":"sk-main","baseUrl":"https://api.example/v1","name":"main"}]})");
  const auto bytes = read_file(path());
  const ino_t before = inode();
  // Same values, other key order: the database step runs, the file stays byte for byte.
  ASSERT_TRUE(save("main", kMain).has_value());
  EXPECT_EQ(read_file(path()), bytes);
  EXPECT_EQ(inode(), before);
  // A rewrite would have left 0600.
  EXPECT_EQ(file_mode(path()), 0644u);
  // Removing a provider that has no card: the step runs, the file stays.
  ASSERT_TRUE(remove("absent").has_value());
  EXPECT_EQ(read_file(path()), bytes);
  EXPECT_EQ(inode(), before);
  // One run for the save and one for the removal, although neither touched the file.
  EXPECT_EQ(steps, 2);
}

TEST_F(CopilotWritesTest, RemovingTakesTheCardAndItsModels) {
  // The card's models lie on both sides of another card's, so removing just the first match or one
  // run of neighbours would fail.
  write(R"({"providers":[{"name":"main","baseUrl":"https://a"},{"name":"side","baseUrl":"https://b"}],
            "models":[{"id":"m","provider":"main"},{"id":"s","provider":"side"},{"id":"m2","provider":"main"}]})");
  ASSERT_TRUE(remove("main").has_value());
  EXPECT_EQ(read_providers(path()).value(),
            parse_writes(R"({"providers":[{"name":"side","baseUrl":"https://b"}],"models":[{"id":"s","provider":"side"}]})")
                .get_object());
  // The document left behind is checked whole: one the CLI would refuse is not written.
  write(R"({"providers":[{"name":"main","baseUrl":"https://a"}],"models":[{"id":"m","provider":"main"},"odd"]})");
  // "odd" stands at index 1 in the file, but the error names models[0]: the check runs on the
  // document after main's entry has been taken out.
  auto refused = remove("main");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "models[0] 必须是对象 (models[0] must be an object)");
}

TEST_F(CopilotWritesTest, RefusalsWriteNothingAndRunNoStep) {
  const std::string doc = R"({"providers":[{"name":"main","baseUrl":"https://a"}],"models":[{"id":"gpt-x","provider":"main"}]})";
  // Selects a model of the card "main", which is what the first two cases run into. The third
  // keeps that model, so it gets past the guard and fails on the card itself. The cases that save
  // "x" find no such card and do not consult the selection.
  home_.write(".copilot/settings.json", R"({"model":"main/gpt-x"})");
  // `file` is the text on disk before `run`, and `key` the error key expected from it.
  struct Case {
    std::string name;
    std::string file;
    std::function<Result<void>()> run;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"remove the selected card", doc, [&] { return remove("main"); }, "copilot.provider.default_cannot_remove"},
      {"drop the selected model", doc,
       [&] { return save("main", R"({"provider":{"baseUrl":"https://a"},"models":[{"id":"other"}]})"); },
       "copilot.provider.default_model_cannot_drop"},
      {"a card that fails its checks", doc,
       [&] { return save("main", R"({"provider":{"baseUrl":"https://a","region":"eu"},"models":[{"id":"gpt-x"}]})"); },
       "copilot.providers.invalid"},
      {"a file in JSON5 style", "{providers: [],}", [&] { return save("x", kMain); }, "copilot.providers.invalid_json"},
      {"a document of another shape", R"({"models":{}})", [&] { return save("x", kMain); },
       "copilot.providers.invalid_shape"},
      {"another card that the new document fails", R"({"providers":[{"name":"o","baseUrl":" "}]})",
       [&] { return save("x", kMain); }, "copilot.providers.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    // Taken after the fixture is written, since it must identify the file that `run` finds.
    const ino_t before = inode();
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key(), c.key) << r.error().to_string();
    EXPECT_EQ(read_file(path()), c.file);
    EXPECT_EQ(inode(), before);
    // The count is not reset between cases, so it covers the earlier ones as well.
    EXPECT_EQ(steps, 0);
  }
  // Keeping the selected model passes.
  write(doc);
  // The new address makes this a real write; the guard looks for the selected model among the new
  // ones and finds gpt-x.
  EXPECT_TRUE(save("main", R"({"provider":{"baseUrl":"https://b"},"models":[{"id":"gpt-x"}]})").has_value());
}

TEST_F(CopilotWritesTest, AChangeBetweenReadAndCommitWins) {
  write(R"({"providers":[]})");
  const std::string theirs = "{\"providers\": [], \"theirs\": 1}\n";
  // Plays the other program at the last moment it can still be noticed: the new bytes are staged
  // and the second read is about to come.
  set_write_hooks_for_testing({.after_stage = [&] { write(theirs, 0644); }});
  auto r = save("main", kMain);
  ASSERT_FALSE(r.has_value());
  const std::string shown = path().string();
  EXPECT_EQ(r.error().to_string(), shown + " 刚被其他程序（可能是 Copilot）改过，请重试 (" + shown +
                                       " was just changed by another program (possibly Copilot). Please try again)");
  EXPECT_EQ(read_file(path()), theirs);
  EXPECT_EQ(files(), std::vector<std::string>{"providers.json"});  // no temporary file left
  EXPECT_EQ(steps, 0);

  // A file created by another program while none existed counts as a change too.
  fs::remove(path());
  // The hook is still set and creates the file during this save, so an empty `previous` meets a
  // file with content.
  auto created = save("main", kMain);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().key(), "copilot.providers.changed");
  EXPECT_EQ(read_file(path()), theirs);
}

TEST_F(CopilotWritesTest, AChangeRightAfterTheCommitStopsBeforeTheDatabase) {
  write(R"({"providers":[]})");
  const std::string theirs = R"({"providers":[],"theirs":1})";
  // The other program's text is valid JSON and differs by one extra key, so it is the comparison
  // of values that stops the write, not a parse error.
  set_write_hooks_for_testing({.after_commit = [&] { write(theirs, 0644); }});
  auto r = save("main", kMain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key(), "copilot.providers.changed");
  EXPECT_EQ(read_file(path()), theirs);
  // The row must not be saved when the card is no longer known to be in the file.
  EXPECT_EQ(steps, 0);
}

TEST_F(CopilotWritesTest, ARollbackLeavesAnotherProgramsChangeWithAWarning) {
  write(R"({"providers":[]})");
  const std::string theirs = R"({"providers":[],"theirs":1})";
  ::vevodaz::testing::LogCapture logs;
  // The step itself plays the other program. It writes after the read-back has passed, so the
  // rollback is the first to see the foreign bytes.
  auto r = save_and_commit("main", parse_writes(kMain), false, [&]() -> Result<void> {
    write(theirs, 0644);
    return std::unexpected(AppError::database("injected save failure"));
  });
  ASSERT_FALSE(r.has_value());
  // Leaving the foreign file alone counts as a completed rollback, so the error is not wrapped.
  EXPECT_EQ(r.error().to_string(), AppError::database("injected save failure").to_string());
  EXPECT_EQ(read_file(path()), theirs);
  EXPECT_EQ(logs.count("copilot_config", spdlog::level::warn, path().string() + " changed after Vevodaz wrote it; not rolling back"),
            1);
  // The restore had already been staged by then and must be discarded as well.
  EXPECT_EQ(files(), std::vector<std::string>{"providers.json"});
}

TEST_F(CopilotWritesTest, AFailedRollbackIsReportedWithTheStepsError) {
  write(R"({"providers":[]})");
  // The step swaps the file for a directory of the same name, which makes both the step and the
  // rollback fail.
  auto r = save_and_commit("main", parse_writes(kMain), false, [&]() -> Result<void> {
    fs::remove(path());
    fs::create_directory(path());  // unreadable as a file: the rollback cannot even look
    return std::unexpected(AppError::database("injected save failure"));
  });
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  // Only the start is compared, because the rest is the system's own wording of the failure.
  EXPECT_TRUE(text.starts_with("Config update failed (" + AppError::database("injected save failure").to_string() +
                               "); restoring " + path().string() + " also failed: IO 错误: "))
      << text;
}

TEST_F(CopilotWritesTest, AThrowingStepRestoresTheFileFirstAndTheNextWriterRecoversTheLock) {
  const std::string before = R"({"providers":[]})";
  write(before);
  // The exception must reach the caller with its own type, after the old bytes are back.
  EXPECT_THROW((void)save_and_commit("main", parse_writes(kMain), false,
                                     []() -> Result<void> { throw std::runtime_error("database went away"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(path()), before);
  // The exception passed through the lock's guard, which marks the lock instead of leaving it
  // held.
  EXPECT_TRUE(WRITE_LOCK.is_poisoned());
  ::vevodaz::testing::LogCapture logs;
  // The capture starts after the throwing call, so the single warning counted below belongs to
  // this save, which also clears the mark.
  ASSERT_TRUE(save("main", kMain).has_value());
  EXPECT_EQ(logs.count("sync_utils", spdlog::level::warn, "Recovered file operation lock after a panic"), 1);
  EXPECT_FALSE(WRITE_LOCK.is_poisoned());
}

// Needs no temporary home, since apply_provider works on values alone.
TEST(CopilotApplyProvider, LeavesItsInputAloneAndChecksTheResult) {
  const json::value doc = parse_writes(R"({"providers":[{"name":"o","baseUrl":"https://o"}]})");
  // Copying a JSON value copies its whole tree, so a change made to `doc` in place would show
  // against this.
  const json::value copy = doc;
  auto added = apply_provider(doc, "main", parse_writes(kMain), true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(doc, copy);
  EXPECT_EQ(json::value(*added),
            parse_writes(R"({"providers":[{"name":"o","baseUrl":"https://o"},{"name":"main","baseUrl":"https://api.example/v1","apiKey":"sk-main"}],
                      "models":[{"id":"gpt-x","provider":"main"}]})"));
  // The kind of document is checked first, before the settings are looked at.
  EXPECT_EQ(apply_provider(parse_writes("[]"), "main", parse_writes(kMain), false).error().key(), "copilot.providers.invalid");
  // The key exists, so no empty array is put in its place, and the object is refused rather than
  // lost.
  EXPECT_EQ(apply_provider(parse_writes(R"({"providers":{}})"), "main", parse_writes(kMain), false).error().to_string(),
            "providers.json 的 providers 必须是数组 (providers in providers.json must be an array)");
  EXPECT_EQ(apply_provider(parse_writes(R"({"models":5})"), "main", parse_writes(kMain), false).error().to_string(),
            "providers.json 的 models 必须是数组 (models in providers.json must be an array)");
  // Removing what is not there returns the document unchecked.
  const json::value odd = parse_writes(R"({"providers":[7]})");
  EXPECT_EQ(json::value(apply_provider(odd, "main", std::nullopt, false).value()), odd);
}

}  // namespace
}  // namespace vevodaz::copilot_config
