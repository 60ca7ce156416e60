/*
 * Checks the removal of a default model at two levels: the text scanner alone, through the span it
 * returns, and the whole edit on files in a temporary home. A fake engine stands in for OpenCode;
 * the fixture makes it answer from the file on disk, so an edit is confirmed only when the text
 * left behind really parses without the property. Tests that need an engine that disagrees or
 * fails change that answer. The last test covers the directory lookup and how the engine's error
 * is passed on.
 */
#include "tool-config/opencode.h"

#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "engine/formats/json5/reader.h"
#include "engine/tools/modules.h"
#include "testing/fake_agent_modules.h"
#include "testing/temp_home.h"

namespace vevodaz::tool_config::opencode {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

// Cuts the half-open span out by joining what precedes `begin` to what starts at `end`, so the
// cases can state the whole remaining text. For `{ "model": "p/m" }` the span is [2, 16) and both
// inner spaces stay.
std::optional<std::string> after_removal(std::string_view text, std::string_view model) {
  auto r = find_default_model(text, model);
  if (!r) return std::nullopt;
  return std::string(text.substr(0, r->begin)) + std::string(text.substr(r->end));
}

TEST(OpenCodeScanner, RemovesOnlyATopLevelPropertyItCanTakeOutCleanly) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> after;
  };
  // Which comma leaves depends on the position: a last property takes the one before it, an
  // earlier one the one after it, so the rest stays well formed. `nullopt` as the expected text
  // means that no removable property was found, be it absent, nested, of another value or in a
  // layout the scanner refuses.
  const Case cases[] = {
      {"only property, spaces in the braces", R"({ "model": "p/m" })", "{  }"},
      {"last after another, comma before it goes", R"({"a": 1, "model": "p/m"})", R"({"a": 1})"},
      {"last on its own line", "{\n  \"a\": 1,\n  \"model\": \"p/m\"\n}", "{\n  \"a\": 1\n}"},
      {"own line followed by a comma: the line goes", "{\n  \"model\": \"p/m\",\n  \"a\": 1\n}", "{\n  \"a\": 1\n}"},
      {"own line, CRLF", "{\r\n  \"model\": \"p/m\",\r\n  \"a\": 1\r\n}", "{\r\n  \"a\": 1\r\n}"},
      {"own line, blanks after the comma", "{\n\t\"model\" : \"p/m\" ,  \t\n  \"a\": 1\n}", "{\n  \"a\": 1\n}"},
      {"own line, a comment after the comma stays", "{\n  // the default\n  \"model\": \"p/m\", // ours\n  \"a\": 1\n}",
       "{\n  // the default\n  // ours\n  \"a\": 1\n}"},
      {"mid line, followed by a comma", R"({"model": "p/m",  "a": 1})", R"({"a": 1})"},
      {"single quotes", "{'model': 'p/m', x: 1}", "{x: 1}"},
      {"the word as a value first", R"({"x": "model", "model": "p/m"})", R"({"x": "model"})"},
      {"a quote in another string", R"({"x": "it's", "model": "p/m"})", R"({"x": "it's"})"},
      {"escaped quote in a string before", R"({"x": "a\"{", "model": "p/m"})", R"({"x": "a\"{"})"},
      {"block comment skipped", "{/* \"model\": \"p/m\" */ \"model\": \"p/m\", \"a\": 1}", "{/* \"model\": \"p/m\" */ \"a\": 1}"},
      {"a comment right before a last property", "{\"a\": 1, /* c */ \"model\": \"p/m\"}", std::nullopt},
      {"value written with an escape", R"({"model": "p\/m"})", std::nullopt},
      {"only inside a nested object", R"({"agent": {"model": "p/m"}})", std::nullopt},
      {"another value", R"({"model": "q/m"})", std::nullopt},
      {"value not a string", R"({"model": 5})", std::nullopt},
      {"only in a comment", "{// \"model\": \"p/m\"\n\"a\": 1}", std::nullopt},
      {"unclosed block comment", "{\"a\": 1 /* \"model\": \"p/m\"", std::nullopt},
      {"line feed inside a string", "{\"a\": \"x\n\", \"model\": \"p/m\"}", std::nullopt},
      {"not in an object", R"("model": "p/m")", std::nullopt},
      {"inside an array", R"([{"model": "p/m"}])", std::nullopt},
      {"after the outer object closed", R"({} {"model": "p/m"})", std::nullopt},
      {"something else before the key", R"({"a" "model": "p/m"})", std::nullopt},
      {"key prefix is not the key", R"({"models": "p/m"})", std::nullopt},
  };
  // A failed expectation does not end the loop, so one run reports all the rows that differ, each
  // by its name.
  for (const auto& c : cases) EXPECT_EQ(after_removal(c.text, "p/m"), c.after) << c.name;
}

// The empty text is a valid result, distinct from none; a backslash gives none even where decoding
// it would be possible.
TEST(OpenCodeScanner, Unescaped) {
  EXPECT_EQ(unescaped("p/m"), "p/m");
  EXPECT_EQ(unescaped(""), "");
  EXPECT_EQ(unescaped("p\\m"), std::nullopt);
}

// Each test gets a temporary home and the standard engine modules with only OpenCode replaced by a
// fake.
class ClearDefaultModel : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto modules = tools::Modules::standard();
    modules.opencode = opencode_;
    // The state gets a const copy of the modules, but the fixture still shares the fake itself
    // through `opencode_`, so a test can change its answers after this point.
    state_.modules = std::make_shared<const tools::Modules>(modules);
    // The engine's answer: what the file on disk says now.
    opencode_->read_default = [this]() -> Result<std::optional<std::string>> {
      // The order matters: the first file that can be read decides, as "opencode.jsonc" takes
      // precedence over "opencode.json". A first file without "model" answers none, and the second
      // is not consulted.
      for (const char* name : {"opencode.jsonc", "opencode.json"}) {
        if (auto text = read_file(dir() / name)) {
          // The file is read and parsed anew on each call, which ties the engine's confirmation to
          // the bytes the edit left.
          auto value = formats::json5::parse(*text).value();
          if (const auto* m = value.as_object().if_contains("model")) return std::string(m->as_string());
          return std::optional<std::string>();
        }
      }
      // Neither file could be read: no default model, which is an answer and not an error.
      return std::optional<std::string>();
    };
  }
  fs::path dir() const { return home_.path() / ".config" / "opencode"; }

  std::shared_ptr<::vevodaz::testing::FakeOpenCode> opencode_ = std::make_shared<::vevodaz::testing::FakeOpenCode>();
  AppState state_;
};

// With both files present only the .jsonc one is edited, although the other names the same model.
// The removal still counts as confirmed, because the fake stops at the .jsonc file. The unusual
// mode 0640 would show a rewrite that fell back to default permissions.
TEST_F(ClearDefaultModel, EditsTheJsoncFileAndKeepsItsModeAndComments) {
  const std::string jsonc = "{\n  // mine\n  \"model\": \"vantrel/m\",\n  \"theme\": \"dark\"\n}\n";
  const std::string json = R"({"model": "vantrel/m"})";
  home_.write(".config/opencode/opencode.jsonc", jsonc);
  home_.write(".config/opencode/opencode.json", json);
  ::chmod((dir() / "opencode.jsonc").c_str(), 0640);
  auto done = clear_default_model(state_, "vantrel/m");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(read_file(dir() / "opencode.jsonc"), "{\n  // mine\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(::vevodaz::testing::file_mode(dir() / "opencode.jsonc"), 0640u);
  EXPECT_EQ(read_file(dir() / "opencode.json"), json);
}

// Success here must leave no trace: the configuration directory is not created, and the fake's
// call log stays empty because there is no edit to confirm.
TEST_F(ClearDefaultModel, MissingFileSucceedsWithoutWriting) {
  ASSERT_TRUE(clear_default_model(state_, "vantrel/m").has_value());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(opencode_->log.calls.empty());
}

TEST_F(ClearDefaultModel, UnreadableLayoutIsRefusedUntouched) {
  // Decoded as JSON this value is exactly `vantrel/m`, so the default is the one to clear; only
  // its spelling with an escape keeps the scanner from matching it. That has to end in an error,
  // not in a silent success.
  const std::string text = R"({"model": "vantrel\/m"})";
  home_.write(".config/opencode/opencode.json", text);
  auto done = clear_default_model(state_, "vantrel/m");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is<ToolConfigError::Failed>());
  EXPECT_EQ(done.error().message(), "OpenCode's config in " + (dir() / "opencode.json").string() +
                                        " is written in a way we cannot read; the file was not changed, remove the "
                                        "top-level `model` property by hand");
  EXPECT_EQ(read_file(dir() / "opencode.json"), text);
}

// When the engine still sees a default model (or cannot say), the edit is undone.
TEST_F(ClearDefaultModel, EditTheEngineDoesNotConfirmIsUndone) {
  // The second round needs no new file: it starts from the text that the first round must have
  // restored.
  const std::string text = "{ \"model\": \"vantrel/m\" }";
  home_.write(".config/opencode/opencode.json", text);
  for (bool engine_fails : {false, true}) {
    // Replaces the fixture's answer from disk by a fixed one, so the engine goes on reporting the
    // model after the property has left the file.
    opencode_->read_default = [] { return Result<std::optional<std::string>>(std::string("vantrel/m")); };
    // In the second round the query itself fails. Both rounds must give the same `DidNot` error,
    // so the caller does not see the engine's own error here.
    opencode_->fail_get_default = engine_fails;
    auto done = clear_default_model(state_, "vantrel/m");
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().is<ToolConfigError::DidNot>());
    EXPECT_EQ(done.error().message(), "the tool library did not clear OpenCode's default model");
    EXPECT_EQ(read_file(dir() / "opencode.json"), text);
  }
}

TEST_F(ClearDefaultModel, UnreadableFileNamesIt) {
  fs::create_directories(dir());
  // Following such a link fails with a loop error for every user, whereas permission bits would
  // not stop a test run as root.
  fs::create_symlink("opencode.jsonc", dir() / "opencode.jsonc");  // a link to itself
  auto done = clear_default_model(state_, "vantrel/m");
  ASSERT_FALSE(done.has_value());
  const auto* lib = done.error().as<ToolConfigError::Library>();
  ASSERT_NE(lib, nullptr);
  const auto* io = lib->error.as<AppError::Io>();
  ASSERT_NE(io, nullptr);
  // The error names the .jsonc file: a failure to look at it is reported and not taken for a
  // missing file, which would lead on to "opencode.json".
  EXPECT_EQ(io->path, (dir() / "opencode.jsonc").string());
}

TEST(OpenCodeConfigDir, AnswersTheEnginesDirectoryOrItsError) {
  ::vevodaz::testing::TempHome home;
  // The temporary home is what the engine resolves against, so the expected paths lie below it.
  EXPECT_EQ(config_dir(AppType::OpenCode).value(), (home.path() / ".config/opencode").string());
  EXPECT_EQ(config_dir(AppType::Claude).value(), (home.path() / ".claude").string());
  // A relative directory in this variable makes the engine refuse; its message must follow the
  // layer's own prefix unchanged.
  home.set_env("PI_CODING_AGENT_DIR", "rel/dir");
  auto pi = config_dir(AppType::Pi);
  ASSERT_FALSE(pi.has_value());
  EXPECT_TRUE(pi.error().is<ToolConfigError::Failed>());
  EXPECT_EQ(pi.error().message(),
            "vevodaz could not give pi's config directory: 无效输入: PI_CODING_AGENT_DIR must resolve to an absolute "
            "directory: rel/dir");
}

}  // namespace
}  // namespace vevodaz::tool_config::opencode
