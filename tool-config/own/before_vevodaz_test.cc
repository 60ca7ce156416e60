/*
 * Runs the query and the clearing of earlier WorkBuddy entries against real files in a temporary
 * home, together with the note stored for the tool. The expectations compare whole file contents,
 * so they also show when a file must not be rewritten.
 */
#include "tool-config/own/before_vevodaz.h"

#include <gtest/gtest.h>

#include "testing/golden.h"
#include "testing/temp_home.h"
#include "tool-config/own/notes.h"

namespace vevodaz::tool_config::own {
namespace {

using vevodaz::testing::read_file;

class BeforeVevodazTest : public vevodaz::testing::TempHomeTest {
 protected:
  std::filesystem::path models(std::string_view content) {
    return home_.write(".workbuddy/models.json", content);
  }
};

// Clearing "vantrel" removes the first, fourth and fifth entries, with the ids "gpt-5", null and
// "shared". The tagged entry stays despite its null tag, and so does the vendor in capitals, which
// keeps "shared" in use. "availableModels" is thus left with "user-model", "shared" and "tagged".
constexpr const char* kLegacy = R"({
  "models": [
    {"id": "gpt-5", "vendor": "vantrel"},
    {"id": "user-model", "vendor": "someone"},
    {"id": "tagged", "vendor": "vantrel", "vantrelProviderId": null},
    {"vendor": "vantrel"},
    {"id": "shared", "vendor": "vantrel"},
    {"id": "shared", "vendor": "VANTREL"}
  ],
  "availableModels": ["gpt-5", "user-model", null, "shared", "tagged"],
  "theme": "dark"
})";

TEST_F(BeforeVevodazTest, ClearRemovesUntaggedEntriesTheirIdsAndTheNote) {
  auto path = models(kLegacy);
  // Notes of two other tools surround WorkBuddy's, to show that only its own key leaves the notes
  // file.
  ASSERT_TRUE(notes::set(Tool::VsCode, std::string("v")).has_value());
  ASSERT_TRUE(notes::set(Tool::WorkBuddy, std::string("w")).has_value());
  ASSERT_TRUE(notes::set(Tool::CursorByok, std::string("c")).has_value());

  // Queried before the clearing, which takes away both the entries and the note that this answer
  // reports.
  auto found = before_vevodaz::written(Tool::WorkBuddy, "vantrel");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<Written>(Written{"w", true}));

  ASSERT_TRUE(before_vevodaz::clear(Tool::WorkBuddy, "vantrel").has_value());
  EXPECT_GOLDEN(path, "testdata/workbuddy_cleared.json", std::nullopt);
  // The note key went, and the last key took its place.
  EXPECT_EQ(read_file(notes::path()), "{\n  \"VsCode\": \"v\",\n  \"CursorByok\": \"c\"\n}\n");
  EXPECT_EQ(before_vevodaz::written(Tool::WorkBuddy, "vantrel").value(), std::nullopt);
}

// The top level stays an array after the rewrite, and the step for "availableModels" does not
// apply to it.
TEST_F(BeforeVevodazTest, ABareArrayIsTheModelList) {
  auto path = models(R"([{"id":"a","vendor":"vantrel"},{"id":"b","vendor":"x"}])");
  ASSERT_TRUE(before_vevodaz::clear(Tool::WorkBuddy, "vantrel").has_value());
  EXPECT_EQ(read_file(path), "[\n  {\n    \"id\": \"b\",\n    \"vendor\": \"x\"\n  }\n]\n");
}

TEST_F(BeforeVevodazTest, NothingEarlierMeansNothingWritten) {
  // In turn: a tagged entry, a "models" that is not an array, a document that is neither object
  // nor array, and a file of blanks, which counts as empty and not as broken. A rewrite would
  // show, because the writer indents its output and these texts are compact.
  const char* contents[] = {R"({"models":[{"id":"a","vendor":"vantrel","vantrelProviderId":"p1"}]})",
                            R"({"models":{"a":1}})", R"("text")", "  "};
  ASSERT_TRUE(notes::set(Tool::WorkBuddy, std::string("w")).has_value());
  for (const char* content : contents) {
    auto path = models(content);
    ASSERT_TRUE(before_vevodaz::clear(Tool::WorkBuddy, "vantrel").has_value()) << content;
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(before_vevodaz::written(Tool::WorkBuddy, "vantrel").value(), std::nullopt);
  }
  // The note outlives all four rounds, as it is cleared only when an entry was removed.
  EXPECT_EQ(notes::get(Tool::WorkBuddy), "w");
}

// Text that does not parse is an error for both functions, not an absence of entries, and the
// broken bytes stay for the user to repair.
TEST_F(BeforeVevodazTest, BrokenFileFailsAndIsLeftAlone) {
  auto path = models("{\"models\": [");
  auto r = before_vevodaz::clear(Tool::WorkBuddy, "vantrel");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(path.string() + " is not JSON: ")) << r.error().message();
  EXPECT_FALSE(before_vevodaz::written(Tool::WorkBuddy, "vantrel").has_value());
  EXPECT_EQ(read_file(path), "{\"models\": [");
}

TEST_F(BeforeVevodazTest, OtherToolsAreNeverLookedAt) {
  // Any attempt to parse this file would fail, so success for the other tools proves that they
  // return before reading it.
  models("{broken");
  for (Tool t : {Tool::CursorByok, Tool::VsCode, Tool::Codex, Tool::Pi}) {
    EXPECT_TRUE(before_vevodaz::clear(t, "vantrel").has_value());
    EXPECT_EQ(before_vevodaz::written(t, "vantrel").value(), std::nullopt);
  }
}

}  // namespace
}  // namespace vevodaz::tool_config::own
