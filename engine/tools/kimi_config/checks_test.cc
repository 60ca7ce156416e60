/*
 * Checks provider validation and the naming of official sign-ins through tables of cases, then
 * follows whole records through normalize_provider_identity. JSON literals are assembled by with()
 * and parsed by parse_checks(), so each validation case usually spells out only the part it is
 * about. Expected messages are compared in full, which fixes both their wording and which rule is
 * reported first. The record tests check fields that must change as well as fields that must
 * survive.
 */
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/kimi_config.h"

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;

// Unwraps the result without a check, so the literals passed in must be well-formed JSON; only
// their content may break a rule.
json::value parse_checks(std::string_view text) { return formats::json::parse(text).value(); }

// This model satisfies the model rules, so a case that uses it can fail only over its key or
// provider.
constexpr const char* kModel = R"({"m":{"model":"kimi-k2","max_context_size":131072}})";

// Joins raw JSON text without quoting or escaping, so both arguments must already be complete JSON
// values. Passing "{}" or "[]" for the models reaches the check for an empty or wrongly typed
// list.
std::string with(std::string_view provider, std::string_view models = kModel) {
  return "{\"provider\":" + std::string(provider) + ",\"models\":" + std::string(models) + "}";
}

// The rows follow the order of the checks in validate_provider. The settings {"models":{}} break
// the type, credential and model rules together and must be reported as a type error, which pins
// that order.
TEST(KimiValidationTest, TheFirstBrokenRuleIsReported) {
  const std::string key_ok = R"({"type":"openai","api_key":"k"})";
  struct Case {
    std::string key;
    std::string settings;
    // No message means that the settings must be accepted.
    std::optional<std::string> message;
  };
  // Accepted rows sit beside refused ones to mark the limits: the largest signed 64-bit context
  // size passes and one more fails, an owner "p" passes and "q" fails. The upper-case HTTPS row
  // shows that the scheme's letter case does not matter, while the row with type "Kimi" shows that
  // it does for types.
  const std::vector<Case> cases = {
      {"My Gateway 网关", with(key_ok), std::nullopt},
      {"   ", with(key_ok), "Enter a Kimi Code provider key"},
      {"a\tb", with(key_ok), "Enter a Kimi Code provider key"},
      {"a\nb", with(key_ok), "Enter a Kimi Code provider key"},
      {"a\xC2\x85", with(key_ok), "Enter a Kimi Code provider key"},
      {"p", R"({"models":{}})", "Select a supported Kimi Code provider type"},
      {"p", with(R"({"type":"Kimi","api_key":"k"})"), "Select a supported Kimi Code provider type"},
      {"p", with(R"({"type":"openai_responses","api_key":"k","base_url":"ftp://x.example"})"),
       "Enter a valid Kimi Code endpoint URL"},
      {"p", with(R"({"type":"openai","api_key":"k","base_url":7})"), "Enter a valid Kimi Code endpoint URL"},
      {"p", with(R"({"type":"anthropic","api_key":"k","base_url":"HTTPS://API.example/v1"})"), std::nullopt},
      {"p", with(R"({"type":"openai","api_key":"  "})"), "Enter an API key or keep the existing Kimi OAuth reference"},
      {"p", with(R"({"type":"kimi","oauth":{"key":"x"}})"), std::nullopt},
      {"p", with(R"({"type":"kimi","oauth":{"key":"x"},"api_key_env":"K"})"),
       "api_key_env cannot be combined with api_key or OAuth"},
      {"p", with(R"({"type":"openai","api_key":"k","api_key_env":null})"),
       "api_key_env cannot be combined with api_key or OAuth"},
      {"p", with(R"({"type":"openai","api_key_env":"MY_KEY"})"), std::nullopt},
      {"p", with(R"({"type":"openai","env":{"OPENAI_API_KEY":"sk"}})"), std::nullopt},
      {"p", with(R"({"type":"openai","env":{"OTHER_KEY":"sk","KIMI_API_KEY":" "}})"),
       "Enter an API key or keep the existing Kimi OAuth reference"},
      {"p", with(key_ok, "{}"), "Add at least one Kimi Code model"},
      {"p", with(key_ok, "[]"), "Add at least one Kimi Code model"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":0}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":-1}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":131072.5}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":131072.0}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":9223372036854775808}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":9223372036854775807}})"), std::nullopt},
      {"p", with(key_ok, R"({"m":{"model":" ","max_context_size":1}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({" ":{"model":"x","max_context_size":1}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":1,"provider":"q"}})"),
       "Kimi Code models need a key, model ID, positive context size and matching provider"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":1,"provider":"p"}})"), std::nullopt},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":1,"capabilities":["a",1]}})"),
       "Invalid Kimi Code model capabilities"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":1,"overrides":{"capabilities":"a"}}})"),
       "Invalid Kimi Code model capabilities"},
      {"p", with(key_ok, R"({"m":{"model":"x","max_context_size":1,"overrides":{"capabilities":["a"]}}})"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The messages repeat across many rows, so the trace with key and settings is what tells which
    // row failed.
    SCOPED_TRACE(c.key + " " + c.settings);
    auto r = validate_provider(c.key, parse_checks(c.settings));
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    // This has to be an ASSERT because error() may be read only when there is no value. A failure
    // here ends the whole test, not just this row.
    ASSERT_FALSE(r.has_value());
    // The Chinese prefix is what to_string() puts before an invalid-input message; the rule's own
    // text follows it unchanged.
    EXPECT_EQ(r.error().to_string(), "无效输入: " + *c.message);
  }
}

// The rows cover each source of a name in turn. A padded account name is trimmed, a blank one
// falls through to the managed key, and the last row has three-byte characters, so cutting by
// bytes instead of characters would show up at once.
TEST(KimiIdentityTest, OfficialNames) {
  struct Case {
    std::string key;
    std::optional<std::string> account;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"anything", "  Alice ", "Kimi Official · Alice"},
      {"managed:kimi-code", "   ", "Kimi Official"},
      {"Kimi Subscription Pro", std::nullopt, "Kimi Official · Pro"},
      {"Kimi 订阅 专业版", std::nullopt, "Kimi Official · 专业版"},
      {"Kimi Team", std::nullopt, "Kimi Official · Team"},
      {"kimi-code-qrv-0123456789abcdef0123456789abcdef", std::nullopt, "Kimi Official (01234567)"},
      {"账号一二三四五六七八九", std::nullopt, "Kimi Official (账号一二三四五六)"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> account;
    // The view borrows from the row, which outlives the call. Without an account it stays unset,
    // which is not the same input as a blank name.
    if (c.account) account = *c.account;
    EXPECT_EQ(official_provider_name(c.key, account), c.name) << c.key;
  }
}

// Each record stands for one situation: a generated name, an older official name, the user's own
// values, an entry that stopped being a sign-in, and an entry with an unrelated category.
TEST(KimiIdentityTest, SignInRecordsGetTheirIdentityAndOthersLoseOnlyTheCategory) {
  // The id doubles as the key from which the official name is derived. The settings also carry the
  // default model, which normalisation does not look at.
  auto record = [](std::string id, std::string name, const char* provider) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.settings_config = parse_checks(with(provider));
    return p;
  };
  const char* sign_in = R"({"type":"kimi","oauth":{"key":"oauth/x"}})";
  const char* moonshot_sign_in = R"({"type":"kimi","base_url":"https://api.moonshot.cn/v1","oauth":{"key":"oauth/x"}})";

  // The name equals the id, so it counts as generated and is rebuilt: "Kimi Pro" loses its "Kimi "
  // prefix and becomes "Kimi Official · Pro".
  Provider named_by_id = record("Kimi Pro", "Kimi Pro", sign_in);
  normalize_provider_identity(named_by_id, std::nullopt);
  EXPECT_EQ(named_by_id.name, "Kimi Official · Pro");
  EXPECT_EQ(named_by_id.category, "official");
  EXPECT_EQ(named_by_id.icon, "kimi");
  EXPECT_EQ(named_by_id.website_url, "https://www.kimi.com");

  // The name differs from the id "k" but starts with "Kimi Official", which is enough for it to be
  // replaced.
  Provider old_official_name = record("k", "Kimi Official (old)", moonshot_sign_in);
  old_official_name.website_url = "https://www.kimi.com";  // an official address is recomputed
  normalize_provider_identity(old_official_name, "Bob");
  EXPECT_EQ(old_official_name.name, "Kimi Official · Bob");
  EXPECT_EQ(old_official_name.website_url, "https://kimi.moonshot.cn");

  // Nothing here is blank or generated, so only the category may change, even though an account
  // name is supplied.
  Provider users_own = record("k", "My Kimi", sign_in);
  users_own.icon = "star";
  users_own.website_url = "https://intranet.example/kimi";
  normalize_provider_identity(users_own, "Bob");
  EXPECT_EQ(users_own.name, "My Kimi");
  EXPECT_EQ(users_own.icon, "star");
  EXPECT_EQ(users_own.website_url, "https://intranet.example/kimi");
  EXPECT_EQ(users_own.category, "official");

  // With an API key in place of the OAuth reference the entry is no longer official. The account
  // name must then have no effect, and the earlier name, icon and website stay.
  Provider no_longer = record("k", "Kimi Official · Bob", R"({"type":"kimi","api_key":"sk"})");
  no_longer.category = "official";
  no_longer.icon = "kimi";
  no_longer.website_url = "https://www.kimi.com";
  normalize_provider_identity(no_longer, "Bob");
  EXPECT_EQ(no_longer.category, std::nullopt);
  EXPECT_EQ(no_longer.name, "Kimi Official · Bob");
  EXPECT_EQ(no_longer.icon, "kimi");
  EXPECT_EQ(no_longer.website_url, "https://www.kimi.com");

  // An entry that is not official must keep a category other than "official".
  Provider other_category = record("k", "n", R"({"type":"openai","api_key":"sk"})");
  other_category.category = "custom";
  normalize_provider_identity(other_category, std::nullopt);
  EXPECT_EQ(other_category.category, "custom");
}

}  // namespace
}  // namespace vevodaz::kimi_config
