/*
 * Checks how a provider spec turns into a tool's model list, and how a tool's default model is
 * taken over and later handed back. The two shape tests call models_in_the_shape_of directly and
 * compare JSON text. The fixture tests drive every_model, every_model_and_start_with_ours and
 * forget against stored rows and fake tools. The earlier default travels through the row's notes:
 * the connecting call writes it there, before_of reads it, and forget receives it, so a row has to
 * be saved before connecting and connected before its record can be read.
 */
#include "tool-config/models.h"

#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/fake_agent_modules.h"
#include "tool-config/stored.h"

namespace vevodaz::tool_config::models {
namespace {

namespace json = boost::json;
using services::provider::test::make_provider;
using services::provider::test::parse;

// Expectations compare written text, not json::value, because equality of boost::json objects
// ignores key order and these tests want the order pinned too.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// Leaving out `main` keeps spec.model empty, which is a case of its own: the tool's default is
// then recorded but not replaced.
ProviderSpec spec_of(std::vector<std::string> models, std::optional<std::string> main = std::nullopt) {
  ProviderSpec spec;
  spec.models = std::move(models);
  spec.model = std::move(main);
  return spec;
}

// OpenCode, Hermes, OpenClaw and Codex list just the spec's models, here b then a. The other kinds
// in the table put the main model first, giving m, b, a. The repeated b is dropped in both groups
// and the first occurrence sets the order.
TEST(ModelsShape, EveryToolKindGetsItsOwnShape) {
  // b has its own window; a and the main model m take the default of 1000000.
  ProviderSpec spec = spec_of({"b", "a", "b"}, "m");
  // Only b gets an entry, so 200000 has to show up beside b and nowhere else in each expected
  // shape.
  spec.context_windows.per_model["b"] = 200000;
  // The shared end of each WorkBuddy entry. It closes both the reasoning object and the entry
  // itself, so the case below joins entries with a bare comma.
  const std::string wb_tail =
      R"("maxOutputTokens":32000,"supportsToolCall":true,"supportsImages":true,"supportsReasoning":true,)"
      R"("onlyReasoning":false,"reasoning":{"canDisableThinking":true,"defaultEffort":"high","summary":"auto",)"
      R"("supportedEfforts":["low","medium","high","xhigh","max"]}})";
  struct Case {
    AppType app;
    std::string shape;
  };
  // The provider id "p" shows up only in Kimi's keys, as in "p/m", while the model value inside
  // stays the bare "m".
  const Case cases[] = {
      {AppType::OpenCode,
       R"({"b":{"name":"b","limit":{"context":200000,"output":32000}},"a":{"name":"a","limit":{"context":1000000,"output":32000}}})"},
      {AppType::Mcode,
       R"({"m":{"name":"m","limit":{"context":1000000}},"b":{"name":"b","limit":{"context":200000}},"a":{"name":"a","limit":{"context":1000000}}})"},
      {AppType::Dsh,
       R"({"m":{"name":"m","limit":{"context":1000000}},"b":{"name":"b","limit":{"context":200000}},"a":{"name":"a","limit":{"context":1000000}}})"},
      {AppType::Kimi,
       R"({"p/m":{"model":"m","max_context_size":1000000,"capabilities":["tool_use"]},)"
       R"("p/b":{"model":"b","max_context_size":200000,"capabilities":["tool_use"]},)"
       R"("p/a":{"model":"a","max_context_size":1000000,"capabilities":["tool_use"]}})"},
      {AppType::Hermes,
       R"([{"id":"b","name":"b","context_length":200000},{"id":"a","name":"a","context_length":1000000}])"},
      {AppType::Copilot,
       R"([{"id":"m","maxContextWindowTokens":1000000},{"id":"b","maxContextWindowTokens":200000},{"id":"a","maxContextWindowTokens":1000000}])"},
      {AppType::WorkBuddy, R"([{"id":"m","maxInputTokens":1000000,)" + wb_tail + R"(,{"id":"b","maxInputTokens":200000,)" +
                               wb_tail + R"(,{"id":"a","maxInputTokens":1000000,)" + wb_tail + "]"},
      {AppType::Pi,
       R"([{"id":"m","name":"m","contextWindow":1000000},{"id":"b","name":"b","contextWindow":200000},{"id":"a","name":"a","contextWindow":1000000}])"},
      {AppType::Omp,
       R"([{"id":"m","name":"m","contextWindow":1000000},{"id":"b","name":"b","contextWindow":200000},{"id":"a","name":"a","contextWindow":1000000}])"},
      {AppType::OpenClaw,
       R"([{"id":"b","name":"b","contextWindow":200000},{"id":"a","name":"a","contextWindow":1000000}])"},
      {AppType::Codex, R"([{"id":"b","name":"b","contextWindow":200000},{"id":"a","name":"a","contextWindow":1000000}])"},
  };
  // EXPECT with the tool's name in the message lets the remaining kinds run after one fails and
  // tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(compact(models_in_the_shape_of(c.app, "p", spec)), c.shape) << as_str(c.app);
}

// Covers where the main model lands when the list already holds it, which window wins, and an
// empty list.
TEST(ModelsShape, MainModelAndWindowRules) {
  // Pi with main a and the list b, a, b: a, b.
  EXPECT_EQ(compact(models_in_the_shape_of(AppType::Pi, "p", spec_of({"b", "a", "b"}, "a"))),
            R"([{"id":"a","name":"a","contextWindow":1000000},{"id":"b","name":"b","contextWindow":1000000}])");
  // A plan default applies to every model without its own window; names compare byte for byte.
  ProviderSpec spec = spec_of({"x", "X", "y"});
  // The plan's 64000 takes the place of the built-in 1000000, and a per-model window beats both: x
  // and X get 64000, y gets 8000.
  spec.context_windows.default_window = 64000;
  spec.context_windows.per_model["y"] = 8000;
  EXPECT_EQ(compact(models_in_the_shape_of(AppType::Hermes, "p", spec)),
            R"([{"id":"x","name":"x","context_length":64000},{"id":"X","name":"X","context_length":64000},)"
            R"({"id":"y","name":"y","context_length":8000}])");
  // OpenCode's shape does not add the main model, so an empty list gives an empty object even
  // though m is set.
  EXPECT_EQ(compact(models_in_the_shape_of(AppType::OpenCode, "p", spec_of({}, "m"))), "{}");
}

// The fixture keeps its own pointers to the fakes it installs, so a test can prepare a tool's
// state beforehand and inspect it afterwards.
class ModelsTest : public services::provider::test::ServiceTest {
 protected:
  // The base is set up first, and the fakes go into modules_ ahead of install().
  void SetUp() override {
    ServiceTest::SetUp();
    modules_.opencode = opencode_;
    modules_.openclaw = openclaw_;
    modules_.hermes = hermes_;
    install();
  }
  // A function that returns a value cannot use ASSERT, so a missing row is reported by EXPECT and
  // an empty Provider lets the test run on to its own comparisons.
  Provider stored(AppType app, std::string_view id) {
    auto p = row(app, id);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Provider{});
  }
  // Reads the row afresh on each call, so forget is given exactly what the connecting call stored
  // and not a copy made by the test.
  std::optional<json::value> before_of(AppType app, std::string_view id) { return Stored::read(stored(app, id).notes).before; }

  std::shared_ptr<::vevodaz::testing::FakeOpenCode> opencode_ = std::make_shared<::vevodaz::testing::FakeOpenCode>();
  std::shared_ptr<::vevodaz::testing::FakeOpenClaw> openclaw_ = std::make_shared<::vevodaz::testing::FakeOpenClaw>();
  std::shared_ptr<::vevodaz::testing::FakeHermesConfig> hermes_ =
      std::make_shared<::vevodaz::testing::FakeHermesConfig>();
};

TEST_F(ModelsTest, EveryModelSetsTheModelsKeyOnTheStoredProvider) {
  save(AppType::OpenClaw, make_provider("p1", R"({"baseUrl":"https://x","models":["old"],"api":"openai"})"));
  ASSERT_TRUE(every_model(state_, AppType::OpenClaw, "p1", spec_of({"m"})).has_value());
  // The old list is replaced, not merged, and "models" keeps its place between the two
  // neighbouring keys.
  EXPECT_EQ(compact(stored(AppType::OpenClaw, "p1").settings_config),
            R"({"baseUrl":"https://x","models":[{"id":"m","name":"m","contextWindow":1000000}],"api":"openai"})");

  // An id that was never saved must give an error, not create a row.
  auto missing = every_model(state_, AppType::OpenClaw, "nope", spec_of({"m"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the tool library did not keep the imported provider");
  EXPECT_EQ(missing.error().code(), "tool_config_failed");
}

TEST_F(ModelsTest, OpenCodeDefaultIsOursUntilForgotten) {
  save(AppType::OpenCode, make_provider("p1", R"({"npm":"@ai-sdk/openai-compatible","options":{}})"));
  // Set before connecting, so that there is an earlier default to record and later to restore.
  opencode_->default_model = "other/x";
  ProviderSpec spec = spec_of({"a"}, "main");
  spec.note = "hi";
  ASSERT_TRUE(every_model_and_start_with_ours(state_, AppType::OpenCode, "p1", spec).has_value());
  // The note and the earlier default share one JSON text in the row's notes.
  EXPECT_EQ(stored(AppType::OpenCode, "p1").notes, R"({"note":"hi","before":{"model":"other/x"}})");
  EXPECT_EQ(opencode_->default_model, "p1/main");  // the main model, though not in the list
  EXPECT_EQ(compact(stored(AppType::OpenCode, "p1").settings_config.at("models")),
            R"({"a":{"name":"a","limit":{"context":1000000,"output":32000}}})");

  // The default is still p1/main here, so forget puts the recorded other/x back.
  ASSERT_TRUE(forget(state_, AppType::OpenCode, "p1", before_of(AppType::OpenCode, "p1")).has_value());
  EXPECT_EQ(opencode_->default_model, "other/x");

  // A default the user changed since is left alone.
  opencode_->default_model = "mine/y";
  // Same record as before, but the current default is no longer ours, so restoring other/x would
  // overwrite the user's choice.
  ASSERT_TRUE(forget(state_, AppType::OpenCode, "p1", json::parse(R"({"model":"other/x"})")).has_value());
  EXPECT_EQ(opencode_->default_model, "mine/y");
}

// With nothing recorded, our default is taken out of OpenCode's file itself.
TEST_F(ModelsTest, OpenCodeWithoutAnEarlierDefaultClearsOurs) {
  // A real file is needed because clearing edits the text on disk instead of going through the
  // fake's setter.
  home_.write(".config/opencode/opencode.json", "{\n  \"model\": \"p1/main\",\n  \"theme\": \"dark\"\n}\n");
  // Ties the fake's answer to the file. After its edit, clear_default_model asks for the default
  // again and puts the old text back unless none is left, so a fixed answer of p1/main would undo
  // the removal.
  opencode_->read_default = [this]() -> Result<std::optional<std::string>> {
    auto text = ::vevodaz::testing::read_file(home_.path() / ".config/opencode/opencode.json").value();
    if (text.find("\"model\"") == std::string::npos) return std::optional<std::string>();
    return std::string("p1/main");
  };
  ASSERT_TRUE(forget(state_, AppType::OpenCode, "p1", json::parse(R"({"model":null})")).has_value());
  // The whole "model" line goes, with its indentation and line feed, and the other bytes stay as
  // they were.
  EXPECT_EQ(::vevodaz::testing::read_file(home_.path() / ".config/opencode/opencode.json"),
            "{\n  \"theme\": \"dark\"\n}\n");
}

TEST_F(ModelsTest, OpenClawWithoutDefaultsGetsOnlyOurModelAndLosesItAgain) {
  save(AppType::OpenClaw, make_provider("p1", R"({"baseUrl":"https://x"})"));
  ASSERT_TRUE(every_model_and_start_with_ours(state_, AppType::OpenClaw, "p1", spec_of({"a"}, "main")).has_value());
  // "There was no default" is recorded as an explicit null, which is different from having no
  // record at all.
  EXPECT_EQ(before_of(AppType::OpenClaw, "p1"), json::parse(R"({"model":null})"));
  // Stops the test before the dereference below if no defaults were written.
  ASSERT_TRUE(openclaw_->defaults.has_value());
  // No "models" map existed, so none is created for the listed model a.
  EXPECT_EQ(compact(*openclaw_->defaults), R"({"model":{"primary":"p1/main"}})");

  ASSERT_TRUE(forget(state_, AppType::OpenClaw, "p1", before_of(AppType::OpenClaw, "p1")).has_value());
  // Forgetting takes out the "model" key but leaves the defaults object itself, now empty.
  EXPECT_EQ(compact(*openclaw_->defaults), "{}");
}

TEST_F(ModelsTest, OpenClawModelListAndAnotherProvidersPrimary) {
  save(AppType::OpenClaw, make_provider("p1", R"({"baseUrl":"https://x"})"));
  // p1/old stands for an entry left under our provider id before this connect; o/x belongs to
  // another provider.
  openclaw_->defaults = json::parse(
      R"({"model":{"primary":"o/x","fallbacks":["o/y"]},"models":{"o/x":{"alias":"X"},"p1/old":{}},"workspace":"/w"})");
  ASSERT_TRUE(
      every_model_and_start_with_ours(state_, AppType::OpenClaw, "p1", spec_of({"a", "b", "a"}, "main")).has_value());
  // The whole model section is recorded, fallbacks included, since the connect replaces all of it.
  EXPECT_EQ(compact(*before_of(AppType::OpenClaw, "p1")), R"({"model":{"primary":"o/x","fallbacks":["o/y"]}})");
  // The map loses p1/old and gains p1/a and p1/b once each from the list a, b, a. The main model
  // gets no entry because it is not in the list, and o/x keeps its alias.
  EXPECT_EQ(compact(*openclaw_->defaults),
            R"({"model":{"primary":"p1/main"},"models":{"o/x":{"alias":"X"},"p1/a":{},"p1/b":{}},"workspace":"/w"})");

  ASSERT_TRUE(forget(state_, AppType::OpenClaw, "p1", before_of(AppType::OpenClaw, "p1")).has_value());
  // The recorded section comes back with its fallbacks, and the p1/ entries go. p1/old does not
  // return, as only the model section was recorded.
  EXPECT_EQ(compact(*openclaw_->defaults),
            R"({"model":{"primary":"o/x","fallbacks":["o/y"]},"models":{"o/x":{"alias":"X"}},"workspace":"/w"})");

  // The user's primary stays, our entries still go.
  openclaw_->defaults = json::parse(R"({"model":{"primary":"mine/z"},"models":{"p1/a":{},"mine/z":{}}})");
  // Without a record there is nothing to restore, yet p1/a is still removed because its key
  // carries our provider id.
  ASSERT_TRUE(forget(state_, AppType::OpenClaw, "p1", std::nullopt).has_value());
  EXPECT_EQ(compact(*openclaw_->defaults), R"({"model":{"primary":"mine/z"},"models":{"mine/z":{}}})");
}

TEST_F(ModelsTest, OpenClawDefaultsOfTheWrongShapeAreRefusedUnwritten) {
  // One fault each: defaults that are no object, a model that is a plain string, a primary and
  // then a fallback that are not strings, and a models entry that is not an object.
  const char* bad[] = {R"([])", R"({"model":"p/m"})", R"({"model":{"primary":5}})",
                       R"({"model":{"primary":"p/m","fallbacks":[1]}})", R"({"models":{"p/m":true}})"};
  for (const char* text : bad) {
    auto done = set_openclaw_defaults(state_, json::parse(text));
    ASSERT_FALSE(done.has_value()) << text;
    EXPECT_TRUE(done.error().is<ToolConfigError::Failed>()) << text;
    EXPECT_EQ(done.error().code(), "tool_config_failed");
  }
  // Still unset after all five attempts, so the refusal came before any write reached the fake.
  EXPECT_FALSE(openclaw_->defaults.has_value());
  EXPECT_EQ(not_json("invalid type: x").message(), "invalid type: x");
}

TEST_F(ModelsTest, HermesSectionIsOursAndComesBack) {
  save(AppType::Hermes, make_provider("p1", R"({"base_url":"https://x"})"));
  // base_url and max_tokens are there to show that keys other than default and provider survive
  // the round trip.
  hermes_->model = json::parse(R"({"default":"old","provider":"other","base_url":"https://o","max_tokens":5})").as_object();
  ASSERT_TRUE(every_model_and_start_with_ours(state_, AppType::Hermes, "p1", spec_of({"a"}, "main")).has_value());
  // Only the two keys that the connect overwrites are recorded.
  EXPECT_EQ(compact(*before_of(AppType::Hermes, "p1")), R"({"default":"old","provider":"other"})");
  EXPECT_EQ(compact(json::value(*hermes_->model)),
            R"({"default":"main","provider":"p1","base_url":"https://o","max_tokens":5})");

  ASSERT_TRUE(forget(state_, AppType::Hermes, "p1", before_of(AppType::Hermes, "p1")).has_value());
  EXPECT_EQ(compact(json::value(*hermes_->model)),
            R"({"default":"old","provider":"other","base_url":"https://o","max_tokens":5})");

  // A section that names another provider is not touched.
  hermes_->log.calls.clear();
  ASSERT_TRUE(forget(state_, AppType::Hermes, "p1", std::nullopt).has_value());
  // The exact list proves that the section was read and nothing was written; comparing the section
  // alone would miss a write of equal content.
  EXPECT_EQ(hermes_->log.calls, std::vector<std::string>{"get_model_config"});
}

TEST_F(ModelsTest, HermesWithoutSectionRecordsNullsAndUnsetsOnForget) {
  save(AppType::Hermes, make_provider("p1", R"({"base_url":"https://x"})"));
  ASSERT_TRUE(every_model_and_start_with_ours(state_, AppType::Hermes, "p1", spec_of({"a"}, "main")).has_value());
  // A missing section is recorded as a null for each key.
  EXPECT_EQ(compact(*before_of(AppType::Hermes, "p1")), R"({"default":null,"provider":null})");
  EXPECT_EQ(compact(json::value(*hermes_->model)), R"({"default":"main","provider":"p1"})");
  ASSERT_TRUE(forget(state_, AppType::Hermes, "p1", before_of(AppType::Hermes, "p1")).has_value());
  // On the way back a null means that the key is removed, not that null is written; the section
  // stays as an empty object.
  EXPECT_EQ(compact(json::value(*hermes_->model)), "{}");
}

// Without a main model the tool's default is recorded but not changed; forgetting leaves it.
TEST_F(ModelsTest, NoMainModelRecordsTheDefaultOnly) {
  save(AppType::OpenCode, make_provider("p1", R"({"npm":"@ai-sdk/openai-compatible","options":{}})"));
  opencode_->default_model = "other/x";
  ASSERT_TRUE(every_model_and_start_with_ours(state_, AppType::OpenCode, "p1", spec_of({"a"})).has_value());
  EXPECT_EQ(stored(AppType::OpenCode, "p1").notes, R"({"note":null,"before":{"model":"other/x"}})");
  EXPECT_EQ(opencode_->default_model, "other/x");
  ASSERT_TRUE(forget(state_, AppType::OpenCode, "p1", before_of(AppType::OpenCode, "p1")).has_value());
  EXPECT_EQ(opencode_->default_model, "other/x");
  // Writing other/x over other/x would not show in default_model, so the call log is what proves
  // that no such write took place.
  EXPECT_EQ(std::count(opencode_->log.calls.begin(), opencode_->log.calls.end(), "set_default_model:other/x"), 0);
}

// A failure after the save keeps what was saved and is returned.
TEST_F(ModelsTest, FailureSettingTheDefaultKeepsTheSavedLineUp) {
  save(AppType::OpenCode, make_provider("p1", R"({"npm":"@ai-sdk/openai-compatible","options":{}})"));
  // Makes only the last step fail, after the row has been saved with its models and notes.
  opencode_->fail_set_default = true;
  auto done = every_model_and_start_with_ours(state_, AppType::OpenCode, "p1", spec_of({"a"}, "main"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "tool library: opencode config unwritable");
  EXPECT_TRUE(stored(AppType::OpenCode, "p1").settings_config.as_object().contains("models"));
  // The record is there despite the failure, so a later forget can still work from it. It holds
  // null because the fake had no default.
  EXPECT_EQ(stored(AppType::OpenCode, "p1").notes, R"({"note":null,"before":{"model":null}})");

  // Now reading the earlier default fails, and that error must come back as a Library error.
  opencode_->fail_get_default = true;
  auto reading = every_model_and_start_with_ours(state_, AppType::OpenCode, "p1", spec_of({"a"}, "main"));
  ASSERT_FALSE(reading.has_value());
  EXPECT_TRUE(reading.error().is<ToolConfigError::Library>());
}

// For these kinds forget succeeds without acting, even when it is handed a record that looks
// usable, and OpenCode's fake sees no call.
TEST_F(ModelsTest, OtherKindsForgetNothing) {
  for (AppType app : {AppType::Kimi, AppType::Claude, AppType::Dsh}) {
    EXPECT_TRUE(forget(state_, app, "p1", json::parse(R"({"model":"x/y"})")).has_value()) << as_str(app);
  }
  EXPECT_TRUE(opencode_->log.calls.empty());
}

}  // namespace
}  // namespace vevodaz::tool_config::models
