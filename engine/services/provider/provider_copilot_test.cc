// GitHub Copilot CLI through the provider service, with the real module in a temporary home: an add,
// a switch and a delete change providers.json and the database row together, a failing row step
// leaves both as they were, and refusals change neither.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/copilot_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Runs ProviderService's add, switch_provider, list and delete_provider for Copilot and compares
// providers.json and the provider rows after the calls. The first test is one long sequence in
// which later steps start from what the earlier ones left. The other two are tables of operations
// that must fail: the loop takes the file and rows as they stand, runs the case and compares
// again. Cases in a table share one home and one database, so a case that left something behind
// would change the start of the next.
constexpr AppType kCopilot = AppType::Copilot;

// The two limits matter to the expected file: 128000 context tokens less 16000 output tokens gives
// the maxPromptTokens of 112000 that the written model carries. The value is not in these
// settings.
const char* kMain = R"({"provider":{"type":"openai","baseUrl":"https://api.example/v1","apiKey":"sk-main"},
                        "models":[{"id":"gpt-x","maxContextWindowTokens":128000,"maxOutputTokens":16000}]})";
// Has no type, key or token limits, so its card is expected with only a name and baseUrl, and its
// model with no prompt budget.
const char* kSide = R"({"provider":{"baseUrl":"https://side.example"},"models":[{"id":"s1"}]})";

// The user's own file: a card of theirs and a key the engine does not manage.
const std::string kTheirs = R"({
  "telemetry": false,
  "providers": [
    {
      "name": "mine",
      "baseUrl": "https://mine.example"
    }
  ],
  "models": [
    {
      "id": "m1",
      "provider": "mine"
    }
  ]
}
)";

class CopilotServiceTest : public ServiceTest {
 protected:
  fs::path file() const { return copilot_config::providers_path(); }
  // The file has to exist when this is called, because the optional from read_file is dereferenced
  // without a check.
  json::value document() const { return parse(*read_file(file())); }

  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kCopilot, make_provider(std::move(id), settings), switch_now);
  }
  // Gives the row's live_config_managed value. A row without meta yields nullopt, so comparing
  // with false proves that the mark was stored as false and not just left out. A missing row also
  // yields nullopt but fails the test first.
  std::optional<bool> mark(std::string_view id) {
    auto p = row(kCopilot, id);
    EXPECT_TRUE(p.has_value()) << id;
    return p && p->meta ? p->meta->live_config_managed : std::nullopt;
  }
  // IF EXISTS lets this clear up after either kind of failure, since a case sets up triggers for
  // saves or for deletes but not both.
  void drop_triggers() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("DROP TRIGGER IF EXISTS fail_INSERT; DROP TRIGGER IF EXISTS fail_UPDATE; "
                                    "DROP TRIGGER IF EXISTS fail_delete;")
                    .has_value());
  }
  // The trigger aborts the DELETE with a text the test can look for. Being TEMP, it exists only on
  // the connection that created it, so it must be made through db_, and it fires only when the
  // statement matches a row.
  void fail_provider_deletes() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON providers BEGIN SELECT "
                                    "RAISE(ABORT, 'injected delete failure'); END;")
                    .has_value());
  }
};

TEST_F(CopilotServiceTest, AddSwitchAndDeleteMoveFileAndRowTogether) {
  home_.write(".copilot/providers.json", kTheirs);

  // An add that switches writes the card beside the user's, 0600, and saves the row marked.
  auto added = add("main", kMain, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // Compares parsed values, so layout does not count, but array order does: the user's card and
  // model stay first and the new ones follow.
  EXPECT_EQ(document(), parse(R"({"telemetry":false,
      "providers":[{"name":"mine","baseUrl":"https://mine.example"},
                   {"name":"main","type":"openai","baseUrl":"https://api.example/v1","apiKey":"sk-main"}],
      "models":[{"id":"m1","provider":"mine"},
                {"id":"gpt-x","provider":"main","maxContextWindowTokens":128000,"maxOutputTokens":16000,"maxPromptTokens":112000}]})"));
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(mark("main"), true);

  // An add without switching only saves the row.
  const auto before = read_file(file());
  ASSERT_TRUE(add("side", kSide, /*switch_now=*/false).has_value());
  // Compares the raw text, so even a rewrite with the same content would fail.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(mark("side"), false);

  // Switching to it adds its card and marks its row.
  auto switched = ProviderService::switch_provider(state_, kCopilot, "side");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(document().at("providers").as_array().size(), 3u);
  // Index 2 is the end of the array, after "mine" and "main": a switch appends its card and leaves
  // the others in place.
  EXPECT_EQ(document().at("providers").at(2), parse(R"({"name":"side","baseUrl":"https://side.example"})"));
  EXPECT_EQ(mark("side"), true);

  // The list reads the cards back, the derived prompt budget left out; the user's card is listed too.
  auto listed = ProviderService::list(state_, kCopilot);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_NE(listed->find("main"), nullptr);
  EXPECT_EQ(listed->find("main")->settings_config.at("models"),
            parse(R"([{"id":"gpt-x","maxContextWindowTokens":128000,"maxOutputTokens":16000}])"));
  EXPECT_NE(listed->find("mine"), nullptr);

  // Deleting takes the card and its models out and deletes the row; the user's card stays.
  auto deleted = ProviderService::delete_provider(state_, kCopilot, "main");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  // Models are tied to a card by their "provider" value, so gpt-x has to go with "main" while m1
  // and s1 stay with their own cards.
  EXPECT_EQ(document(), parse(R"({"telemetry":false,
      "providers":[{"name":"mine","baseUrl":"https://mine.example"},{"name":"side","baseUrl":"https://side.example"}],
      "models":[{"id":"m1","provider":"mine"},{"id":"s1","provider":"side"}]})"));
  EXPECT_FALSE(row(kCopilot, "main").has_value());
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().filename(), "providers.json");
  }
}

TEST_F(CopilotServiceTest, AFailedRowStepLeavesFileAndRowAsTheyWere) {
  home_.write(".copilot/providers.json", kTheirs);
  ASSERT_TRUE(add("main", kMain, true).has_value());
  // "side" is saved as a row only, so the switch case below still has a card to write before its
  // row step fails.
  ASSERT_TRUE(add("side", kSide, false).has_value());

  // One operation made to fail at its database step. fail_deletes picks the trigger to install,
  // and message is the text that trigger raises.
  struct Case {
    std::string name;
    bool fail_deletes;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"switch", false,
       [&]() -> Result<void> {
         // The lambda returns Result<void> whatever the service call yields on success: the macro
         // passes an error on, and the value itself is dropped.
         VZ_TRY_VOID(ProviderService::switch_provider(state_, kCopilot, "side"));
         return {};
       },
       "injected save failure"},
      {"add with switch", false,
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("new", kSide, true));
         return {};
       },
       "injected save failure"},
      {"delete", true, [&] { return ProviderService::delete_provider(state_, kCopilot, "main"); },
       "injected delete failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the trigger is installed and afresh for each case, so the comparison covers
    // just this case's operation.
    const auto file_before = read_file(file());
    const auto main_before = row(kCopilot, "main");
    const auto side_before = row(kCopilot, "side");
    if (c.fail_deletes) {
      fail_provider_deletes();
    } else {
      fail_provider_saves();
    }
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    // Looking for the injected text proves that the operation got as far as the row step. An
    // earlier refusal would also leave everything unchanged, and would otherwise pass here.
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
    EXPECT_EQ(read_file(file()), file_before);
    EXPECT_EQ(row(kCopilot, "main"), main_before);
    EXPECT_EQ(row(kCopilot, "side"), side_before);
    EXPECT_FALSE(row(kCopilot, "new").has_value());
    // Has to come before the next case, which would otherwise run with this case's trigger still
    // in place and could fail for the wrong reason.
    drop_triggers();
  }
}

TEST_F(CopilotServiceTest, RefusalsChangeNoFileAndNoRow) {
  home_.write(".copilot/providers.json", kTheirs);
  ASSERT_TRUE(add("main", kMain, true).has_value());
  // Selects the model as card name, slash, model id. This is what makes "main" impossible to
  // delete in the last case.
  home_.write(".copilot/settings.json", R"({"model":"main/gpt-x"})");

  struct Case {
    std::string name;
    std::function<Result<void>()> run;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"a field the CLI does not accept",
       [&]() -> Result<void> {
         // "region" is the field being refused; the add asks for a switch, so the settings would
         // have to go into the file.
         VZ_TRY_VOID(add("bad", R"({"provider":{"baseUrl":"https://x.example","region":"eu"},"models":[{"id":"m"}]})",
                         true));
         return {};
       },
       "copilot.providers.invalid"},
      {"a card name the user already has",
       [&]() -> Result<void> {
         // The id becomes the card's name, and kTheirs already has a card called "mine".
         VZ_TRY_VOID(add("mine", kSide, true));
         return {};
       },
       ""},
      {"removing the CLI's selected model",
       [&] { return ProviderService::delete_provider(state_, kCopilot, "main"); },
       "copilot.provider.default_cannot_remove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file_before = read_file(file());
    const auto main_before = row(kCopilot, "main");
    // Counting the rows catches one saved under whatever id the case used, without naming it here.
    const auto count = row_count(kCopilot);
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    // A case with an empty key is checked only for being refused and for changing nothing.
    if (!c.key.empty()) {
      EXPECT_EQ(result.error().key(), c.key) << result.error().to_string();
    }
    EXPECT_EQ(read_file(file()), file_before);
    EXPECT_EQ(row(kCopilot, "main"), main_before);
    EXPECT_EQ(row_count(kCopilot), count);
  }
}

}  // namespace
}  // namespace vevodaz::services::provider::test
