// GitHub Copilot CLI's files as the engine reads them: locations, the lenient settings reader and
// the strict providers reader, cards as provider settings, model entries and the derived prompt
// budget, the current provider and the live settings.
#include "engine/tools/copilot_config/files.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;
using ::vevodaz::testing::TempHomeTest;

// Meant for literals known to be valid: the result is unwrapped without a check.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// The value of a result that must have succeeded.
template <typename T>
T ok(Result<T> r) {
  // EXPECT and not ASSERT, because gtest's ASSERT macros return nothing and so need a void
  // function. The message after << is evaluated only on failure, so error() is not touched on a
  // good result.
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  // After a failure the caller goes on with a default T. That default may equal the expected value
  // (none, false), but the test has failed already through the expectation above.
  return r ? std::move(*r) : T{};
}

// Both writers use the default place under the temporary home, so they reach the readers only
// while COPILOT_HOME and COPILOT_PROVIDERS_CONFIG do not point elsewhere. The one test here that
// sets those variables writes no file.
class CopilotFilesTest : public TempHomeTest {
 protected:
  void write_settings(std::string_view text) { home_.write(".copilot/settings.json", text); }
  void write_providers(std::string_view text) { home_.write(".copilot/providers.json", text); }
};

// The steps build on each other: the second COPILOT_HOME value still holds when
// COPILOT_PROVIDERS_CONFIG is set. Reordering them changes what the last two checks prove.
TEST_F(CopilotFilesTest, LocationsFollowTheCliVariables) {
  const auto home = home_.path();
  EXPECT_EQ(copilot_dir(), home / ".copilot");
  EXPECT_EQ(providers_path(), home / ".copilot" / "providers.json");
  home_.set_env("COPILOT_HOME", "");  // empty counts as unset
  EXPECT_EQ(settings_path(), home / ".copilot" / "settings.json");
  home_.set_env("COPILOT_HOME", " /elsewhere/cp ");  // used unchanged
  EXPECT_EQ(copilot_dir(), " /elsewhere/cp ");
  EXPECT_EQ(providers_path(), std::filesystem::path(" /elsewhere/cp ") / "providers.json");
  home_.set_env("COPILOT_PROVIDERS_CONFIG", "rel/cards.json");  // moves only the providers file
  // A relative override is expected back as it was given, not joined to the COPILOT_HOME
  // directory.
  EXPECT_EQ(providers_path(), "rel/cards.json");
  EXPECT_EQ(settings_path(), std::filesystem::path(" /elsewhere/cp ") / "settings.json");
}

TEST_F(CopilotFilesTest, SettingsAreReadLenientlyAndProvidersStrictly) {
  // Valid only as JSON5: it has a comment, an unquoted key, a single-quoted string and a trailing
  // comma. The same bytes go to both files, so the differing outcomes come from the readers alone.
  const std::string json5 = "{\n  // picked in the CLI\n  model: 'gpt-5',\n}\n";
  write_settings(json5);
  write_providers(json5);
  auto settings = read_settings_document();
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  // Two dereferences: the first opens the Result, the second the optional that tells a missing
  // file from a present one.
  EXPECT_EQ(compact(json::value(**settings)), R"({"model":"gpt-5"})");
  auto providers = read_providers(providers_path());
  ASSERT_FALSE(providers.has_value());
  EXPECT_EQ(providers.error().key(), "copilot.providers.invalid_json");
  const std::string shown = providers_path().string();
  EXPECT_EQ(providers.error().to_string(),
            shown + " 不是有效的 JSON：key must be a string at line 2 column 3 (" + shown +
                " is not valid JSON: key must be a string at line 2 column 3)");
}

TEST_F(CopilotFilesTest, SettingsReaderErrors) {
  const std::string shown = settings_path().string();
  struct Case {
    std::string text;
    std::string result;  // compact document, or the error's display text
  };
  // Blank text is a success with an empty object, while the other three rows are errors. In the
  // last row the byte 0xff can never occur in UTF-8, so the text fails as an IO error before its
  // braces matter.
  const std::vector<Case> cases = {
      {"  \n\t", "{}"},
      {"[1]", "配置错误: Copilot CLI " + shown + " must be a JSON object"},
      {"{model: }", "配置错误: Invalid Copilot CLI JSON " + shown + ": "},  // prefix; the JSON5 reader's text follows
      {"\xff{}", "IO 错误: " + shown + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_settings(c.text);
    auto doc = read_settings_document();
    const std::string got = doc ? compact(json::value(**doc)) : doc.error().to_string();
    // Only the start is compared, because the expected texts for bad JSON5 and bad UTF-8 stop
    // where the underlying reader's own wording begins.
    EXPECT_TRUE(got.starts_with(c.result)) << got;
  }
  // A missing file is a success holding no document, unlike the blank file above, which gives an
  // empty object. Callers can therefore tell the two apart.
  std::filesystem::remove(settings_path());
  auto missing = read_settings_document();
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The bytes are handed to parse_providers directly, so no file is written and the path serves only
// for the messages.
TEST_F(CopilotFilesTest, ProvidersDocumentShapes) {
  const std::string shown = providers_path().string();
  const std::string shape = "copilot.providers.invalid_shape";
  struct Case {
    std::optional<std::string> bytes;
    std::string key;  // empty: an empty document
  };
  // Missing, empty and blank bytes all give an empty document; U+3000, the ideographic space,
  // counts as blank too. A null "models" is refused although an absent one is fine, and the
  // trailing comma in the last row is refused because this reader has no JSON5 fallback.
  const std::vector<Case> cases = {
      {std::nullopt, ""}, {"", ""}, {" \n\u3000", ""},
      {R"({"providers":{}})", shape}, {R"({"models":null})", shape}, {"[]", shape},
      {"{\"a\":1,}", "copilot.providers.invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.value_or("<missing>"));
    auto doc = parse_providers(providers_path(), c.bytes);
    if (c.key.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
      EXPECT_TRUE(doc->empty());
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().key(), c.key);
    }
  }
  auto shape_error = parse_providers(providers_path(), "[]");
  EXPECT_EQ(shape_error.error().to_string(), shown + " 必须是对象，providers 和 models 必须是数组 (" + shown +
                                                 " must be an object whose providers and models are arrays)");
  // The bytes e2 82 begin a three-byte character whose last byte is missing. Six ASCII bytes stand
  // before them, at indexes 0 to 5, hence "2 bytes from index 6".
  auto bad_utf8 = parse_providers(providers_path(), std::string("{\"a\":\"\xe2\x82\"}"));
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().to_string(),
            shown + " 不是有效的 UTF-8：invalid utf-8 sequence of 2 bytes from index 6 (" + shown +
                " is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 6)");
}

TEST_F(CopilotFilesTest, MissingEmptyAndBlankProvidersFilesHaveNoCards) {
  // A card is selected on purpose: current_provider then has a name to look up, so its empty
  // answer comes from the absent cards and not from an absent selection.
  write_settings(R"({"model":"main/gpt-x"})");
  // The cast gives the list's elements one type; a bare nullptr beside string literals would leave
  // the loop's list type undeducible.
  for (const char* text : {static_cast<const char*>(nullptr), "", "  \n"}) {
    if (text) {
      write_providers(text);
    } else {
      // On the first pass there is no file yet; std::filesystem::remove just returns false for a
      // path that does not exist.
      std::filesystem::remove(providers_path());
    }
    auto providers = get_providers();
    ASSERT_TRUE(providers.has_value()) << providers.error().to_string();
    EXPECT_TRUE(providers->empty());
    EXPECT_EQ(ok(provider_key_exists("main")), false);
    EXPECT_EQ(ok(current_provider()), std::nullopt);
  }
}

TEST_F(CopilotFilesTest, CardsReadAsProviderSettings) {
  // Budgets by entry: m1 restates 128000 - 16000 = 112000 and loses it; s1 has 800 where 1000 -
  // 100 = 900, so it stays; m2 has 8.0, equal to 10 - 2, and loses it although it is written as a
  // fraction. The nameless card, the strings, the number and the entry without a provider belong
  // to no card and are skipped. The second "main" takes over whole, so "type" is gone, yet both
  // models naming "main" remain.
  write_providers(R"({
    "version": 2,
    "providers": [
      {"name": "main", "type": "openai", "baseUrl": "https://a.example/v1"},
      {"type": "openai"},
      "stray",
      {"name": "side", "baseUrl": "https://b.example"},
      {"baseUrl": "https://dup.example", "name": "main"}
    ],
    "models": [
      {"id": "m1", "provider": "main", "maxContextWindowTokens": 128000, "maxOutputTokens": 16000, "maxPromptTokens": 112000},
      {"id": "orphan"},
      {"id": "s1", "provider": "side", "maxContextWindowTokens": 1000, "maxOutputTokens": 100, "maxPromptTokens": 800},
      {"id": "m2", "provider": "main", "maxContextWindowTokens": 10, "maxOutputTokens": 2, "maxPromptTokens": 8.0},
      7
    ]
  })");
  auto providers = get_providers();
  ASSERT_TRUE(providers.has_value()) << providers.error().to_string();
  // The later "main" replaces the earlier one in its place; derived budgets drop out, others stay.
  EXPECT_EQ(compact(json::value(*providers)),
            R"({"main":{"provider":{"baseUrl":"https://dup.example"},"models":[{"id":"m1","maxContextWindowTokens":128000,)"
            R"("maxOutputTokens":16000},{"id":"m2","maxContextWindowTokens":10,"maxOutputTokens":2}]},)"
            R"("side":{"provider":{"baseUrl":"https://b.example"},"models":[{"id":"s1","maxContextWindowTokens":1000,)"
            R"("maxOutputTokens":100,"maxPromptTokens":800}]}})");
  EXPECT_EQ(ok(provider_key_exists("side")), true);
  // Card names are matched with regard to case.
  EXPECT_EQ(ok(provider_key_exists("Side")), false);
}

TEST(CopilotModelEntries, DerivedPromptBudget) {
  struct Case {
    std::string entry;
    std::optional<std::uint64_t> budget;
  };
  // The rows sit on the limits. 8192 - 8192 = 0 is too small and 2 - 1 = 1 is the least accepted;
  // 4294967296 - 1 = 4294967295 is the greatest, and one more gives none. 100.5 - 0 is not whole,
  // -1 is a negative output, but -0.0 is not negative, so 1000.0 yields 1000.
  const std::vector<Case> cases = {
      {R"({"maxContextWindowTokens":128000,"maxOutputTokens":16000})", 112000},
      {R"({"maxContextWindowTokens":8192,"maxOutputTokens":8192})", std::nullopt},
      {R"({"maxContextWindowTokens":100.5,"maxOutputTokens":0})", std::nullopt},
      {R"({"maxContextWindowTokens":1000,"maxOutputTokens":-1})", std::nullopt},
      {R"({"maxContextWindowTokens":1000})", std::nullopt},
      {R"({"maxContextWindowTokens":"1000","maxOutputTokens":1})", std::nullopt},
      {R"({"maxContextWindowTokens":4294967296,"maxOutputTokens":1})", 4294967295},
      {R"({"maxContextWindowTokens":4294967297,"maxOutputTokens":1})", std::nullopt},
      {R"({"maxContextWindowTokens":1000.0,"maxOutputTokens":-0.0})", 1000},
      {R"({"maxContextWindowTokens":2,"maxOutputTokens":1})", 1},
  };
  for (const auto& c : cases) {
    // The parsed value is a temporary that lives to the end of this statement, long enough for the
    // reference to its object.
    EXPECT_EQ(derived_max_prompt_tokens(parse(c.entry).get_object()), c.budget) << c.entry;
  }
}

TEST(CopilotModelEntries, ConversionTable) {
  struct Case {
    std::string settings;
    std::string entries;  // compact list, or the error key
  };
  // The compact texts also pin member order: "id" moves to the front even when the source has it
  // last, and "provider" becomes the card's name over "other". A present "maxPromptTokens" is kept
  // whatever its type, so "any" wins over the derivable 9 - 1 = 8. The numeric id 7 is copied as
  // it is, and one bad element fails the whole list although "a" before it was good.
  const std::vector<Case> cases = {
      {R"({"provider":{}})", "[]"},
      {R"({"models":[{"name":"n"}]})", R"([{"provider":"main","name":"n"}])"},
      {R"({"models":[{"name":"n","provider":"other","id":"m"}]})", R"([{"id":"m","provider":"main","name":"n"}])"},
      {R"({"models":[{"id":"m","maxContextWindowTokens":128000,"maxOutputTokens":16000}]})",
       R"([{"id":"m","provider":"main","maxContextWindowTokens":128000,"maxOutputTokens":16000,"maxPromptTokens":112000}])"},
      {R"({"models":[{"id":"m","maxContextWindowTokens":8192,"maxOutputTokens":8192}]})",
       R"([{"id":"m","provider":"main","maxContextWindowTokens":8192,"maxOutputTokens":8192}])"},
      {R"({"models":[{"id":"m","maxPromptTokens":"any","maxContextWindowTokens":9,"maxOutputTokens":1}]})",
       R"([{"id":"m","provider":"main","maxPromptTokens":"any","maxContextWindowTokens":9,"maxOutputTokens":1}])"},
      {R"({"models":[{"id":7}]})", R"([{"id":7,"provider":"main"}])"},
      {R"({"models":[{"id":"a"},"b"]})", "copilot.validation.model_not_object"},
      {R"({"models":{}})", "copilot.validation.models_not_array"},
  };
  for (const auto& c : cases) {
    auto entries = model_entries("main", parse(c.settings));
    // Success and failure share one string column; they cannot be confused, since a list begins
    // with "[" and an error key does not.
    EXPECT_EQ(entries ? compact(json::value(*entries)) : std::string(entries.error().key()), c.entries) << c.settings;
  }
  auto not_object = model_entries("main", parse(R"({"models":[1]})"));
  EXPECT_EQ(not_object.error().to_string(), "每个模型都必须是对象 (Each model must be an object)");
}

TEST(CopilotModelEntries, CardsPutTheNameFirst) {
  // The name comes from the id argument; the one inside the settings is dropped, and the other
  // members keep their order.
  auto card = provider_entry("main", parse(R"({"provider":{"type":"openai","name":"ignored","baseUrl":"u"}})"));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(compact(json::value(*card)), R"({"name":"main","type":"openai","baseUrl":"u"})");
  auto none = provider_entry("main", parse(R"({"provider":"u"})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "自带模型的 provider 必须是对象 (The bring-your-own-model provider must be an object)");
}

TEST_F(CopilotFilesTest, CurrentProviderAndLiveSettings) {
  write_providers(R"({"providers":[{"name":"main","baseUrl":"https://a.example"}]})");
  struct Case {
    std::string settings;
    std::optional<std::string> current;
    std::string live;
  };
  // Row two shows the two readers differing: the current provider is found from the trimmed text,
  // while the live settings test the untrimmed one, whose part before the slash is " main" with a
  // space and thus no card, so the model is kept. "/main" has nothing before the slash and names
  // no card. A blank or non-string model gives an empty "env", not an error.
  const std::vector<Case> cases = {
      {R"({"model":"main/gpt-x"})", "main", R"({"env":{}})"},
      {R"({"model":" main/gpt-x "})", "main", R"({"env":{"COPILOT_MODEL":" main/gpt-x "}})"},
      {R"({"model":"gpt-5"})", std::nullopt, R"({"env":{"COPILOT_MODEL":"gpt-5"}})"},
      {R"({"model":"/main"})", std::nullopt, R"({"env":{"COPILOT_MODEL":"/main"}})"},
      {R"({"model":"other/gpt-x"})", std::nullopt, R"({"env":{"COPILOT_MODEL":"other/gpt-x"}})"},
      {R"({"model":"   "})", std::nullopt, R"({"env":{}})"},
      {R"({"model":5})", std::nullopt, R"({"env":{}})"},
      {" \n ", std::nullopt, R"({"env":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    EXPECT_EQ(ok(current_provider()), c.current);
    auto live = read_live_settings();
    ASSERT_TRUE(live.has_value()) << live.error().to_string();
    EXPECT_EQ(compact(*live), c.live);
  }
  // A damaged providers file leaves the live settings readable (no cards) but fails the current provider.
  write_settings(R"({"model":"main/gpt-x"})");
  // The selection is the one that gave an empty "env" in the first row. With no readable cards it
  // is no longer recognised as a card's model, so it now appears as COPILOT_MODEL.
  write_providers("{oops");
  EXPECT_EQ(compact(read_live_settings().value()), R"({"env":{"COPILOT_MODEL":"main/gpt-x"}})");
  EXPECT_EQ(current_provider().error().key(), "copilot.providers.invalid_json");
  EXPECT_EQ(get_providers().error().key(), "copilot.providers.invalid_json");
  EXPECT_EQ(provider_key_exists("main").error().key(), "copilot.providers.invalid_json");
  // No settings.json: nothing selected, and no live settings to import.
  std::filesystem::remove(settings_path());
  // A missing settings.json is an ordinary "nothing selected" for selected_model but an error for
  // read_live_settings.
  EXPECT_EQ(ok(selected_model()), std::nullopt);
  auto missing = read_live_settings();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "GitHub Copilot CLI 配置文件不存在 (GitHub Copilot CLI configuration file is missing)");
  // A settings.json that is an array fails every reader of it.
  write_settings("[]");
  EXPECT_FALSE(read_live_settings().has_value());
  EXPECT_FALSE(selected_model().has_value());
}

TEST(CopilotProjectionTest, ModelAndReasoningEffort) {
  struct Case {
    std::string settings;
    CopilotProjection projection;
  };
  // Values come back trimmed, and blank ones count as absent. An "env" that is not an object, or
  // settings that are not one, give an empty projection instead of an error.
  const std::vector<Case> cases = {
      {R"({"env":{"COPILOT_MODEL":" gpt-5 "},"reasoningEffort":" high"})", {"gpt-5", "high"}},
      {R"({"env":{"COPILOT_MODEL":"  "},"reasoningEffort":""})", {}},
      {R"({"env":{"COPILOT_MODEL":5}})", {}},
      {R"({"env":"gpt-5"})", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopilotProjection::of(parse(c.settings)), c.projection) << c.settings;
    // The answer follows the model alone; reasoningEffort plays no part in it.
    EXPECT_EQ(has_managed_content(parse(c.settings)), c.projection.model.has_value()) << c.settings;
  }
}

}  // namespace
}  // namespace vevodaz::copilot_config
