// The checks and normalisations a provider passes before it is stored, and the endpoint store.

#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/endpoints.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"

namespace vevodaz::services::provider {
namespace {

using namespace test;

// Runs table-driven cases against the provider checks, the normalisers, the account lookup and the
// custom endpoint store. The refusal cases go through both add entry points and then look at the
// database and the home directory, so they cover the lack of side effects as well as the error.
// The normaliser and lookup cases need no fixture and compare the result directly. The endpoint
// cases write through the service and read the rows back with SQL. JSON results are compared as
// compact text, which makes member order part of what is tested.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// One row of the refusal table: how to build a faulty provider and which error it must give.
struct Refusal {
  const char* name;
  AppType app;
  const char* settings;
  std::optional<std::string> category;
  // Edits the provider after it is built, for faults outside the settings JSON. An empty function
  // means no edit; it is tested before the call, because calling an empty std::function throws.
  std::function<void(Provider&)> tweak;
  // The error's key when localized, else its display text.
  const char* expected;
};

// Gives these tests their own suite name while the state, home directory and helpers come from
// ServiceTest.
class ValidationTest : public ServiceTest {};

// Every refusal of the validation order stores nothing, whichever add entry point is used.
TEST_F(ValidationTest, EachFailureGivesItsTextAndStoresNothing) {
  // The returned lambda captures the text by value, since the parameter is gone by the time a case
  // is run.
  auto billing = [](std::string text) {
    return [text](Provider& p) { ensure_meta(p).billing_multiplier = text; };
  };
  // Sets a script that holds nothing but the interval, so no other script field can be the cause
  // of the refusal.
  auto interval = [](std::uint64_t minutes) {
    return [minutes](Provider& p) {
      UsageScript script;
      script.auto_query_interval = minutes;
      ensure_meta(p).usage_script = script;
    };
  };
  // The rows for faults outside the settings mostly use "{}", which the Claude check accepts, so
  // the expected error can only come from the tweak. The row with "[]" and multiplier "x" breaks
  // two rules on purpose to pin their order. "1e3" equals the permitted 1000 but is refused for
  // its notation.
  const Refusal cases[] = {
      {"claude array", AppType::Claude, "[]", {}, {}, "provider.claude.settings.not_object"},
      {"codex no auth", AppType::Codex, R"({"config":"model = 'x'"})", {}, {}, "provider.codex.auth.missing"},
      {"codex auth not object", AppType::Codex, R"({"auth":"k"})", {}, {}, "provider.codex.auth.not_object"},
      {"codex config number", AppType::Codex, R"({"auth":{},"config":5})", {}, {}, "provider.codex.config.invalid_type"},
      {"gemini env not object", AppType::Gemini, R"({"env":1})", {}, {}, "gemini.validation.invalid_env"},
      {"grokbuild text", AppType::GrokBuild, R"("config")", {}, {}, "provider.grokbuild.settings.not_object"},
      {"grokbuild no config", AppType::GrokBuild, R"({})", {}, {}, "provider.grokbuild.config.missing"},
      {"opencode number", AppType::OpenCode, "1", {}, {}, "provider.opencode.settings.not_object"},
      {"openclaw null", AppType::OpenClaw, "null", {}, {}, "provider.openclaw.settings.not_object"},
      {"hermes array", AppType::Hermes, "[]", {}, {}, "provider.hermes.settings.not_object"},
      {"workbuddy official array", AppType::WorkBuddy, "[]", "official", {},
       "无效输入: WorkBuddy configuration must be a JSON object"},
      {"multiplier above 1000", AppType::Claude, "{}", {}, billing("1000.5"),
       "无效输入: Billing multiplier must be a decimal from 0 to 1000."},
      {"multiplier negative", AppType::Claude, "{}", {}, billing("-1"),
       "无效输入: Billing multiplier must be a decimal from 0 to 1000."},
      {"multiplier exponent", AppType::Claude, "{}", {}, billing("1e3"),
       "无效输入: Billing multiplier must be a decimal from 0 to 1000."},
      {"icon not a png", AppType::Claude, "{}", {}, [](Provider& p) { p.icon = "data:image/png;base64,AAAA"; },
       "provider.icon.invalid"},
      {"interval above a day", AppType::Claude, "{}", {}, interval(1441), "usage_script.interval_too_large"},
      // The order: the multiplier is checked before the tool's own check.
      {"multiplier before tool", AppType::Claude, "[]", {}, billing("x"),
       "无效输入: Billing multiplier must be a decimal from 0 to 1000."},
      // A tool module's own check refuses and nothing is stored.
      {"mcode without endpoint", AppType::Mcode, R"({"name":"m"})", {}, {}, "无效输入: Enter a valid MCode endpoint URL"},
      {"copilot card without a base URL", AppType::Copilot, R"({"provider":{}})", {}, {}, "copilot.validation.invalid_base_url"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into failure messages, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    Provider p = make_provider("p1", c.settings, c.category);
    if (c.tweak) c.tweak(p);
    // The same provider goes through both entry points, so neither can skip the validation
    // unnoticed.
    for (bool switch_now : {true, false}) {
      auto added = switch_now ? ProviderService::add(state_, c.app, p, true)
                              : ProviderService::add_without_switching(state_, c.app, p);
      // Must be an ASSERT: reading error() from a result that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(added.has_value());
      const AppError& e = added.error();
      // Errors without a key, such as the invalid-input ones, are compared by their full display
      // text, prefix included. The full text is printed on a mismatch either way.
      EXPECT_EQ(e.key().empty() ? e.to_string() : std::string(e.key()), c.expected) << e.to_string();
      EXPECT_EQ(row_count(c.app), 0u);
    }
  }
  // Rows are not the only trace an add could leave: no refused case may have created these tool
  // directories either.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".claude"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".gemini"));
}

// Accepts the largest permitted values, then takes one step past the interval limit. The closing
// checks pin the full display text, which the refusal table does not do for errors that have a
// key.
TEST_F(ValidationTest, LimitsPassAtTheirEdges) {
  Provider p = make_provider("p1", R"({"env":{}})");
  // Exactly the upper bound, with blanks around it that must not cause a refusal.
  ensure_meta(p).billing_multiplier = " 1000 ";
  UsageScript script;
  script.auto_query_interval = 1440;
  ensure_meta(p).usage_script = script;
  p.icon = "githubcopilot";  // an icon name, not a data URL: not checked
  ASSERT_TRUE(ProviderService::validate_provider_settings(state_, AppType::Claude, p).has_value());

  // The least a Codex provider needs: an empty auth object, and a null config that counts as
  // absent.
  Provider codex = make_provider("c1", R"({"auth":{},"config":null})");
  ASSERT_TRUE(ProviderService::validate_provider_settings(state_, AppType::Codex, codex).has_value());

  // Called on the spot, this lambda captures by reference and leaves p and script at 1441, so a
  // check added below that needs a valid p must reset them.
  auto interval_error = [&] {
    script.auto_query_interval = 1441;
    ensure_meta(p).usage_script = script;
    return ProviderService::validate_provider_settings(state_, AppType::Claude, p).error().to_string();
  }();
  EXPECT_EQ(interval_error,
            "自动查询间隔不能超过 1440 分钟（24小时），当前值: 1441 (Auto query interval cannot exceed 1440 minutes (24 "
            "hours), current: 1441)");
  // The provider id has to appear in both languages, and the display text is the Chinese text
  // followed by the English in brackets.
  auto auth_error = ProviderService::validate_provider_settings(state_, AppType::Codex, make_provider("c9", "{}"));
  EXPECT_EQ(auth_error.error().to_string(), "供应商 c9 缺少 auth 配置 (Provider c9 is missing auth configuration)");
}

// Each row checks the returned flag as well as the JSON, because the flag decides whether the
// caller writes the value back.
TEST(NormalizeClaudeModels, FillsTiersAndDropsTheSmallModel) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    bool changed;
  };
  // In the row with X, the tiers are appended as Haiku, Sonnet, Opus, and erasing the second
  // member then pulls Opus into its slot, giving model, Opus, X, Haiku, Sonnet. The null row shows
  // that a present tier blocks the fill whatever its type, while a numeric model counts as no
  // source.
  const Case cases[] = {
      {"model only", R"({"env":{"ANTHROPIC_MODEL":"M"}})",
       R"({"env":{"ANTHROPIC_MODEL":"M","ANTHROPIC_DEFAULT_HAIKU_MODEL":"M","ANTHROPIC_DEFAULT_SONNET_MODEL":"M","ANTHROPIC_DEFAULT_OPUS_MODEL":"M"}})",
       true},
      // The small model fills every tier; its removal moves the last member (OPUS) into its place.
      {"small only", R"({"env":{"ANTHROPIC_SMALL_FAST_MODEL":"S"}})",
       R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"S","ANTHROPIC_DEFAULT_HAIKU_MODEL":"S","ANTHROPIC_DEFAULT_SONNET_MODEL":"S"}})",
       true},
      {"haiku prefers small, sonnet and opus prefer model",
       R"({"env":{"ANTHROPIC_MODEL":"M","ANTHROPIC_SMALL_FAST_MODEL":"S","X":1}})",
       R"({"env":{"ANTHROPIC_MODEL":"M","ANTHROPIC_DEFAULT_OPUS_MODEL":"M","X":1,"ANTHROPIC_DEFAULT_HAIKU_MODEL":"S","ANTHROPIC_DEFAULT_SONNET_MODEL":"M"}})",
       true},
      {"a null tier stays", R"({"env":{"ANTHROPIC_MODEL":"M","ANTHROPIC_DEFAULT_HAIKU_MODEL":null}})",
       R"({"env":{"ANTHROPIC_MODEL":"M","ANTHROPIC_DEFAULT_HAIKU_MODEL":null,"ANTHROPIC_DEFAULT_SONNET_MODEL":"M","ANTHROPIC_DEFAULT_OPUS_MODEL":"M"}})",
       true},
      {"a model that is not a string is no model", R"({"env":{"ANTHROPIC_MODEL":5}})", R"({"env":{"ANTHROPIC_MODEL":5}})",
       false},
      {"none of the five", R"({"env":{"OTHER":"x"}})", R"({"env":{"OTHER":"x"}})", false},
      {"no env", R"({"model":"opus"})", R"({"model":"opus"})", false},
      {"env not an object", R"({"env":[]})", R"({"env":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value v = parse(c.in);
    EXPECT_EQ(normalize_claude_models_in_value(v), c.changed);
    EXPECT_EQ(compact(v), c.out);
  }
  // The same settings would gain three tiers under Claude; under Codex they must come back
  // unchanged.
  Provider p = make_provider("p", R"({"env":{"ANTHROPIC_MODEL":"M"}})");
  ProviderService::normalize_provider_if_claude(AppType::Codex, p);
  EXPECT_EQ(compact(p.settings_config), R"({"env":{"ANTHROPIC_MODEL":"M"}})");
}

TEST(NormalizeUsageOverrides, DropsOverridesThatAddNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> template_type;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_after;
    std::optional<std::string> base_url_after;
  };
  // The provider's own settings resolve to https://relay.example/v1 and key "sk-own".
  const Case cases[] = {
      {"same base URL with a trailing slash", {}, {}, "https://relay.example/v1/", {}, {}},
      {"key of spaces", {}, "   ", {}, {}, {}},
      {"same key with spaces", {}, " sk-own ", {}, {}, {}},
      {"another key and URL stay", {}, "sk-other", "https://usage.example", "sk-other", "https://usage.example"},
      {"slashes only", {}, {}, "//", {}, {}},
      {"token plan untouched", "token_plan", "   ", "https://relay.example/v1/", "   ", "https://relay.example/v1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, because the normaliser edits the provider in place.
    Provider p = make_provider(
        "p", R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_AUTH_TOKEN":"sk-own"}})");
    UsageScript script;
    script.template_type = c.template_type;
    script.api_key = c.api_key;
    script.base_url = c.base_url;
    ensure_meta(p).usage_script = script;
    ProviderService::normalize_usage_script_credential_overrides(AppType::Claude, p);
    // Comparing optionals keeps a dropped override (nullopt) apart from one merely emptied to "".
    // The script itself has to remain in the metadata.
    EXPECT_EQ(p.meta->usage_script->api_key, c.api_key_after);
    EXPECT_EQ(p.meta->usage_script->base_url, c.base_url_after);
  }
}

// The first call is the good binding; each later one changes a single field of it, so each
// condition is shown to matter on its own.
TEST(ManagedCodexAccount, OnlyANonBlankCodexBinding) {
  auto bound = [](AuthBindingSource source, std::string provider, std::string id) {
    Provider p;
    ensure_meta(p).auth_binding = AuthBinding{source, provider, id};
    return ProviderService::managed_codex_oauth_account_id(p);
  };
  // The blanks around the id are gone from the result, so callers get the trimmed form.
  EXPECT_EQ(bound(AuthBindingSource::ManagedAccount, "codex_oauth", " acct-1 "), "acct-1");
  EXPECT_EQ(bound(AuthBindingSource::ManagedAccount, "codex_oauth", "  "), std::nullopt);
  EXPECT_EQ(bound(AuthBindingSource::ManagedAccount, "github_copilot", "acct-1"), std::nullopt);
  EXPECT_EQ(bound(AuthBindingSource::ProviderConfig, "codex_oauth", "acct-1"), std::nullopt);
}

// Separate suite name for the endpoint store, on the same service fixture.
class EndpointTest : public ServiceTest {};

TEST_F(EndpointTest, StoresTheCleanedUrlAndRefusesAnEmptyOne) {
  // The provider is stored first, so the endpoints are added under an id that exists.
  save(AppType::Claude, make_provider("p1", "{}"));
  struct Case {
    const char* url;
    const char* stored;  // null: refused
  };
  // The first row needs blanks removed before slashes, as the trailing blanks hide the slashes.
  // "///" is not blank, but nothing is left once its slashes are stripped, so it is refused like
  // the blank one.
  const Case cases[] = {
      {"  https://relay.example/v1//  ", "https://relay.example/v1"},
      {"https://relay.example", "https://relay.example"},
      {"///", nullptr},
      {"  ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto added = endpoints::add_custom_endpoint(state_, AppType::Claude, "p1", c.url);
    if (c.stored == nullptr) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().to_string(), "URL 不能为空 (URL cannot be empty)");
    } else {
      ASSERT_TRUE(added.has_value()) << added.error().to_string();
    }
  }
  // The table is read directly once the adds are done, so the stored text is checked and not just
  // the returned success.
  auto conn = database::lock_recovering(*db_);
  ASSERT_TRUE(conn.has_value());
  // The explicit order makes the comparison below independent of insertion order; the shorter URL
  // sorts first because it is a prefix of the other.
  auto st = (*conn)->prepare("SELECT url FROM provider_endpoints WHERE provider_id = 'p1' ORDER BY url");
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> urls;
  while (true) {
    auto r = st->step();
    // An error from step() is told apart from the end of the rows, which is a successful result
    // holding false.
    ASSERT_TRUE(r.has_value());
    if (!*r) break;
    urls.push_back(*st->text(0));
  }
  // Exactly two rows for four adds: the refused URLs left nothing behind.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://relay.example", "https://relay.example/v1"}));
}

}  // namespace
}  // namespace vevodaz::services::provider
