/*
 * Runs the writers against a temporary home and checks the files they leave behind: content, mode
 * bits and the stored note. Most tests go through the OwnWriter interface, so the dispatch in
 * Writers, the VS Code group handling and the notes file are exercised together. The fixture
 * creates VS Code's user directory first, while the plain tests at the end start from a home
 * without it. Expected JSON comes from golden files or from literals in the test.
 */
#include "tool-config/own/vscode.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/golden.h"
#include "testing/temp_home.h"
#include "tool-config/own/notes.h"
#include "tool-config/own/writers.h"

namespace vevodaz::tool_config::own {
namespace {

using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

// The three trailing slashes exercise the trimming in chat_url, and the repeated "gpt-5" yields
// two entries. "claude-sonnet-4" gets its own window of 200000, while "gpt-5" falls back to
// 400000.
ProviderSpec plan(std::string name = "vantrel") {
  ProviderSpec s;
  s.tool = Tool::VsCode;
  s.name = std::move(name);
  s.base_url = "https://api.vantrel.example/v1///";
  s.api_key = "sk-vantrel";
  s.models = {"gpt-5", "claude-sonnet-4", "gpt-5"};
  s.context_windows.default_window = 400000;
  s.context_windows.per_model["claude-sonnet-4"] = 200000;
  s.note = "team key";
  return s;
}

// For the name "vantrel" the second and fourth groups match. The first differs in name and vendor,
// the third in name only, so a match needs both.
constexpr const char* kForeign = R"([
  {"name": "mine", "vendor": "other", "models": []},
  {"name": "vantrel", "vendor": "customendpoint", "models": ["old"]},
  {"name": "other-provider", "vendor": "customendpoint", "models": []},
  {"name": "vantrel", "vendor": "customendpoint", "models": ["hand-made twin"]}
])";

class VsCodeTest : public vevodaz::testing::TempHomeTest {
 protected:
  // The write refuses to run without this directory, so it has to exist before any test body
  // starts.
  void SetUp() override { std::filesystem::create_directories(vscode::user_dir_in(home_.path(), false)); }
  std::unique_ptr<OwnWriter> writers_ = writers();
};

TEST_F(VsCodeTest, FirstWriteCreatesAPrivateFileWithOneGroup) {
  ASSERT_TRUE(writers_->write(plan()).has_value());
  EXPECT_GOLDEN(vscode::path(), "testdata/vscode_new.json", 0600u);
  EXPECT_EQ(notes::get(Tool::VsCode), "team key");
  auto found = writers_->written(Tool::VsCode, "vantrel");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<Written>(Written{"team key", true}));
}

// Starts at mode 0644 to show that replacing a group also narrows an existing file to 0600. Of the
// two matching groups only the first is replaced.
TEST_F(VsCodeTest, WriteReplacesTheFirstOfOursInPlaceAndTightensTheFile) {
  auto path = home_.write(vscode::path().lexically_relative(home_.path()), kForeign);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writers_->write(plan()).has_value());
  EXPECT_GOLDEN(path, "testdata/vscode_replaced.json", 0600u);
}

TEST_F(VsCodeTest, RemoveDropsEveryGroupOfOursAndKeepsTheRest) {
  auto path = home_.write(vscode::path().lexically_relative(home_.path()), kForeign);
  ASSERT_TRUE(notes::set(Tool::VsCode, std::string("n")).has_value());
  ASSERT_TRUE(writers_->remove(Tool::VsCode, "vantrel").has_value());
  EXPECT_GOLDEN(path, "testdata/vscode_removed.json", 0600u);
  EXPECT_EQ(notes::get(Tool::VsCode), std::nullopt);
  EXPECT_EQ(writers_->written(Tool::VsCode, "vantrel").value(), std::nullopt);
}

// The name matches but the vendor does not, so nothing is dropped and save is never reached: bytes
// and the 0644 mode survive. The note still goes, because Writers::remove clears it after any
// successful removal.
TEST_F(VsCodeTest, RemoveWithoutOursLeavesTheFileButClearsTheNote) {
  const std::string content = R"([{"name":"vantrel","vendor":"other"}])";
  auto path = home_.write(vscode::path().lexically_relative(home_.path()), content);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(notes::set(Tool::VsCode, std::string("n")).has_value());
  ASSERT_TRUE(writers_->remove(Tool::VsCode, "vantrel").has_value());
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_EQ(notes::get(Tool::VsCode), std::nullopt);
}

// All three operations load the list first and so report the same error. The note stays absent at
// the end because it is stored only after the tool's own write succeeded.
TEST_F(VsCodeTest, AFileThatIsNoListRefusesEveryOperation) {
  const std::string content = R"({"groups": []})";
  auto path = home_.write(vscode::path().lexically_relative(home_.path()), content);
  const std::string message = path.string() + " is not a list of groups";
  EXPECT_EQ(writers_->write(plan()).error().message(), message);
  EXPECT_EQ(writers_->written(Tool::VsCode, "vantrel").error().message(), message);
  EXPECT_EQ(writers_->remove(Tool::VsCode, "vantrel").error().message(), message);
  home_.write(vscode::path().lexically_relative(home_.path()), "[1,");
  EXPECT_TRUE(writers_->write(plan()).error().message().starts_with(path.string() + " is not JSON: "));
  EXPECT_EQ(read_file(path), "[1,");
  EXPECT_EQ(notes::get(Tool::VsCode), std::nullopt);
}

// Uses a bare temporary home, without the fixture's directory. The missing ".vantrel" shows that
// the failed write never got as far as the notes file.
TEST(VsCodeMissing, AMissingUserDirectoryStopsTheWrite) {
  vevodaz::testing::TempHome home;
  auto w = writers();
  auto r = w->write(plan());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "VS Code's user directory " + (home.path() / ".config/Code/User").string() +
                                     " is missing; start VS Code once");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vantrel"));
}

TEST(OwnWriters, OtherToolsAreUnsupportedAndGetNoNote) {
  vevodaz::testing::TempHome home;
  auto w = writers();
  auto p = plan();
  p.tool = Tool::Codex;
  EXPECT_EQ(w->write(p).error().message(), "Codex has no writer yet");
  EXPECT_EQ(w->remove(Tool::WorkBuddy, "vantrel").error().code(), "tool_unsupported");
  EXPECT_EQ(w->written(Tool::Pi, "vantrel").error().code(), "tool_unsupported");
  EXPECT_FALSE(std::filesystem::exists(notes::path()));
}

TEST(Notes, ToolsShareTheFileAndARemovedKeyTakesTheLastOne) {
  vevodaz::testing::TempHome home;
  home.write(".vantrel/tool-notes.json", R"(["not", "an", "object"])");
  EXPECT_EQ(notes::get(Tool::VsCode), std::nullopt);
  ASSERT_TRUE(notes::set(Tool::CursorByok, std::string("c")).has_value());
  EXPECT_EQ(read_file(notes::path()), "{\n  \"CursorByok\": \"c\"\n}\n");
  ASSERT_TRUE(notes::set(Tool::VsCode, std::string("v")).has_value());
  ASSERT_TRUE(notes::set(Tool::WorkBuddy, std::string("w")).has_value());
  ASSERT_TRUE(notes::set(Tool::CursorByok, std::string("c2")).has_value());
  // Before this the order is CursorByok, VsCode, WorkBuddy, as updating to "c2" kept the first
  // place. Removing CursorByok moves the last key, WorkBuddy, into that place, giving WorkBuddy,
  // VsCode.
  ASSERT_TRUE(notes::set(Tool::CursorByok, std::nullopt).has_value());
  EXPECT_EQ(read_file(notes::path()), "{\n  \"WorkBuddy\": \"w\",\n  \"VsCode\": \"v\"\n}\n");
  EXPECT_EQ(notes::get(Tool::VsCode), "v");

  home.write(".vantrel/tool-notes.json", "{broken");
  EXPECT_EQ(notes::get(Tool::VsCode), std::nullopt);
  // Even a removal fails on broken text, since set has to read the object before it can change it.
  EXPECT_FALSE(notes::set(Tool::VsCode, std::nullopt).has_value());
  EXPECT_EQ(read_file(notes::path()), "{broken");
}

}  // namespace
}  // namespace vevodaz::tool_config::own
