/*
 * Tests the provider checks from their input to the message the user reads. A table of cases,
 * built by editing one valid settings object, names the rule that must be reported, so the order
 * of the rules is tested along with the rules themselves. Separate tests pass lists of paths and
 * texts, matched by index, to the key and copy checks, and real files in a temporary home to the
 * home-level check. Most messages are compared whole, so a change of wording has to be made here
 * as well.
 */
#include "engine/tools/dsh_config/checks.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;

// The baseline breaks no rule, so a case fails only for what it edits. It already covers the
// lenient side of the limits: `output` is null for one model, and "mini" has no `limit` at all.
const char* kValid = R"({
  "name": "Gateway", "api": "openai-completions",
  "options": {"baseURL": "http://127.0.0.1:8080/v1", "apiKey": "sk-1"},
  "models": {"gpt-5": {"limit": {"context": 400000, "output": null}}, "mini": {}}
})";

// kValid with each `path` (slash-separated) set to its value (JSON text), or removed when the
// value is empty.
bj::value with(std::initializer_list<std::pair<std::string, std::string>> edits) {
  // Parsed anew on each call, so the edits of one case cannot leak into another.
  bj::value settings = bj::parse(kValid);
  for (const auto& [path, value] : edits) {
    bj::object* obj = &settings.as_object();
    std::string rest = path;
    // Steps down one object per slash: "options/baseURL" moves `obj` to `options` and leaves
    // "baseURL" in `rest`. Each parent must already be an object in kValid, because as_object()
    // throws on anything else.
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
      obj = &(*obj)[rest.substr(0, slash)].as_object();
      rest = rest.substr(slash + 1);
    }
    // Since an empty value means removal, an empty JSON string has to be written with its quotes,
    // "\"\"", as the blank `apiKeyEnv` case does.
    if (value.empty()) obj->erase(rest);
    else (*obj)[rest] = bj::parse(value);
  }
  return settings;
}
bj::value with(const std::string& path, const std::string& value) { return with({{path, value}}); }

// One row of the table: a key and settings to check, with the number of the rule that must be
// reported first.
struct RuleCase {
  std::string key;
  bj::value settings;
  // Also the index into kRuleText, so the two numberings must stay in step.
  int rule;  // 0: valid
};

// Indexed by rule number. The empty slot 0 stands for valid input and keeps rule 1 at index 1; a
// rule inserted in the middle renumbers the cases after it.
const char* kRuleText[] = {
    "",
    "DeepSeek Harness provider ids must be lowercase hyphenated identifiers; deepseek-official is reserved",
    "Select a supported DeepSeek Harness API protocol",
    "Enter a valid DeepSeek Harness endpoint URL",
    "Enter an API key or retain a native credential reference",
    "Add at least one DeepSeek Harness model",
    "Invalid DeepSeek Harness model",
    "Model capacities must be positive integers",
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << "rule " << c.rule; }

class ValidateProviderTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidateProviderTest, ReportsTheFirstBrokenRule) {
  const RuleCase& c = GetParam();
  auto result = validate_provider(c.key, c.settings);
  if (c.rule == 0) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds no error.
    EXPECT_TRUE(result.has_value()) << c.key << " " << bj::serialize(c.settings) << ": " << result.error().to_string();
    return;
  }
  ASSERT_FALSE(result.has_value()) << c.key << " " << bj::serialize(c.settings);
  // Comparing the whole text, prefix included, shows which rule answered; checking for failure
  // alone would let a case pass because of a different rule.
  EXPECT_EQ(result.error().to_string(), std::string("无效输入: ") + kRuleText[c.rule])
      << c.key << " " << bj::serialize(c.settings);
}

// The last two rows hold the same two faults in opposite order: "m" first gives 7, "n" first gives
// 6. They depend on Boost.JSON keeping the parsed order of members, and would fail if rule 6 were
// run over all models before rule 7. The value 1.0 is parsed as a double, which is why it breaks
// rule 7 though it is whole.
INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateProviderTest,
    ::testing::Values(
        // Rule 1: keys.
        RuleCase{"a", bj::parse(kValid), 0}, RuleCase{"gw2", bj::parse(kValid), 0}, RuleCase{"my-gw-2", bj::parse(kValid), 0},
        RuleCase{"", bj::parse(kValid), 1}, RuleCase{"-gw", bj::parse(kValid), 1}, RuleCase{"gw-", bj::parse(kValid), 1},
        RuleCase{"my--gw", bj::parse(kValid), 1}, RuleCase{"My-gw", bj::parse(kValid), 1},
        RuleCase{"my_gw", bj::parse(kValid), 1}, RuleCase{"gw\u00e9", bj::parse(kValid), 1},
        RuleCase{"deepseek-official", bj::parse(kValid), 1},
        // Rule 2: protocol.
        RuleCase{"gw", with("api", ""), 2}, RuleCase{"gw", with("api", "\"openai\""), 2},
        RuleCase{"gw", with("api", "\"anthropic-messages\""), 0}, RuleCase{"gw", with("api", "\"openai-responses\""), 0},
        // Rule 3: endpoint.
        RuleCase{"gw", with("options/baseURL", "\"ftp://example.com\""), 3},
        RuleCase{"gw", with("options/baseURL", "\"/v1\""), 3}, RuleCase{"gw", with("options/baseURL", "\"https://\""), 3},
        RuleCase{"gw", with("options/baseURL", "null"), 3}, RuleCase{"gw", with("options/baseURL", ""), 3},
        RuleCase{"gw", with("options/baseURL", "\"HTTPS://API.Example.com/v1\""), 0},
        // Rule 4: key or key reference.
        RuleCase{"gw", with("options/apiKey", "\" \\t\""), 4}, RuleCase{"gw", with("options/apiKey", ""), 4},
        RuleCase{"gw", with({{"options/apiKey", ""}, {"apiKeyEnv", "\"MY_KEY\""}}), 0},
        RuleCase{"gw", with({{"options/apiKey", ""}, {"apiKeyEnv", "\"\""}}), 4},
        // Rule 5: models.
        RuleCase{"gw", with("models", "{}"), 5}, RuleCase{"gw", with("models", "[\"gpt-5\"]"), 5},
        RuleCase{"gw", with("models", ""), 5},
        // Rules 6 and 7, model by model.
        RuleCase{"gw", with("models", R"({" ": {}})"), 6}, RuleCase{"gw", with("models", R"({"m": "x"})"), 6},
        RuleCase{"gw", with("models", R"({"m": {"limit": {"context": 0}}})"), 7},
        RuleCase{"gw", with("models", R"({"m": {"limit": {"output": -1}}})"), 7},
        RuleCase{"gw", with("models", R"({"m": {"limit": {"context": 1.0}}})"), 7},
        RuleCase{"gw", with("models", R"({"m": {"limit": {"context": 128000, "output": 8192}}})"), 0},
        RuleCase{"gw", with("models", R"({"m": {"limit": {"context": 0}}, "n": 5})"), 7},
        RuleCase{"gw", with("models", R"({"n": 5, "m": {"limit": {"context": 0}}})"), 6}));

const std::string kProfileWeb = "/d/profiles/web/cordis.patch.yml";
const std::string kProfileDesktop = "/d/profiles/desktop/cordis.patch.yml";

// The caller indents its YAML by six spaces, which puts the provider key one level below
// `providers:`; less would move it out of that mapping.
std::string profile_with(const std::string& provider_yaml) {
  return "- id: llm-pi-ai\n  config:\n    providers:\n" + provider_yaml;
}

// The texts `web` and `reordered` hold the same two fields in flow and block style, so only a
// comparison of parsed values can find them equal. In `changed` just the host differs, a to b,
// which is enough to diverge. The third profile has no copy of the provider and must not count as
// a difference.
TEST(Checks, CopiesAgreeRegardlessOfKeyOrderAndDivergenceNamesTheProfile) {
  std::vector<std::filesystem::path> paths = {kProfileWeb, kProfileDesktop, "/d/profiles/acp/cordis.patch.yml"};
  std::string web = profile_with("      gw: {api: x, baseURL: 'http://a'}\n");
  std::string reordered = profile_with("      gw:\n        baseURL: http://a\n        api: x\n");
  std::string changed = profile_with("      gw: {api: x, baseURL: 'http://b'}\n");
  std::string without = "[]\n";
  EXPECT_TRUE(ensure_provider_copies_agree(paths, 0, {web, reordered, without}, "gw").has_value());
  auto diverged = ensure_provider_copies_agree(paths, 0, {web, changed, without}, "gw");
  ASSERT_FALSE(diverged.has_value());
  EXPECT_EQ(diverged.error().key(), "dsh.provider_diverged");
  EXPECT_EQ(diverged.error().to_string(),
            "供应商 'gw' 在 profile 'desktop' 里的内容与 'web' 不同；Vevodaz 只认得 'web' 的那份，改写会覆盖你在 DeepSeek "
            "Harness 里对 'desktop' 做的修改。请先在 DeepSeek Harness 里把两者改成一致，或手动编辑 "
            "profiles/desktop/cordis.patch.yml。 (Provider 'gw' differs between the 'desktop' and 'web' profiles; "
            "Vevodaz only knows the 'web' copy, so writing would discard your changes in 'desktop'. Make them "
            "identical in DeepSeek Harness, or edit profiles/desktop/cordis.patch.yml directly.)");
  // An authoritative profile without the provider never diverges; nor does an index past the list.
  EXPECT_TRUE(ensure_provider_copies_agree(paths, 2, {web, changed, without}, "gw").has_value());
  // Three texts have indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_TRUE(ensure_provider_copies_agree(paths, 3, {web, changed, without}, "gw").has_value());
  // A reader error of any text comes back as it is.
  auto broken = ensure_provider_copies_agree(paths, 0, {web, "- a: b: c\n", without}, "gw");
  ASSERT_FALSE(broken.has_value());
  // Only the start is compared, because the rest of the message is the YAML reader's own.
  EXPECT_TRUE(std::string_view(broken.error().to_string()).starts_with("配置错误: Invalid DeepSeek Harness profile YAML"));
}

// The first text is an empty list, so the error has to name the second path. This shows that the
// profile name is taken from the path at the same index as the text.
TEST(Checks, KeyTakenNamesTheFirstProfileHoldingIt) {
  std::vector<std::filesystem::path> paths = {kProfileWeb, kProfileDesktop};
  auto taken = ensure_provider_key_is_free(paths, {"[]\n", profile_with("      gw: {}\n")}, "gw");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().key(), "dsh.provider_key_taken");
  EXPECT_EQ(taken.error().to_string(),
            "供应商 key 'gw' 已经在 profile 'desktop' 里被占用；请改用一个新 key，或先在那个 profile 里移除它。 (Provider key "
            "'gw' is already used by the 'desktop' profile; choose another key, or remove it from that profile first.)");
  EXPECT_TRUE(ensure_provider_key_is_free(paths, {"[]\n", profile_with("      other: {}\n")}, "gw").has_value());
  // A text without a path names the empty profile.
  auto unnamed = ensure_provider_key_is_free({}, {profile_with("      gw: {}\n")}, "gw");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_NE(unnamed.error().to_string().find("profile ''"), std::string::npos);
}

class ShadowTest : public testing::TempHomeTest {};

// Shadowing depends on `config` having a value, not on what it holds: `config:` alone is null and
// passes, while an empty mapping or even an empty list shadows. The last case puts tags on both
// the item and its id, so the check must look through tags to recognise it.
TEST_F(ShadowTest, TheHomeLevelPatchShadowsOnlyWithAConfig) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    bool shadows;
  };
  auto path = home_.path() / ".dsh/cordis.patch.yml";
  for (const Case& c : {Case{std::nullopt, false}, Case{" \n\t", false}, Case{"- id: llm-pi-ai\n  config:\n", false},
                        Case{"- id: llm-pi-ai\n", false}, Case{"- id: llm-pi-ai\n  config: {}\n", true},
                        Case{"- id: other\n  config: {}\n", false}, Case{"- !t {id: !s llm-pi-ai, config: []}\n", true}}) {
    // Clears the file of the previous case, otherwise the case without a file would read it.
    // Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.text) home_.write(".dsh/cordis.patch.yml", *c.text);
    auto result = ensure_providers_not_shadowed(path);
    EXPECT_EQ(!result.has_value(), c.shadows) << (c.text ? *c.text : "(none)");
    // Reads the error only when there is one and it was expected; an unexpected one has already
    // been reported above.
    if (!result.has_value() && c.shadows) {
      EXPECT_EQ(result.error().to_string(),
                "供应商被 home 级补丁覆盖，请先在该文件里移除 llm-pi-ai 的 config：" + path.string() +
                    " (Providers are overridden by the home-level patch; remove the llm-pi-ai config from that file "
                    "first: " + path.string() + ")");
    }
  }
  // Counted from one, column 7 of "  a: b: c" is the second colon.
  home_.write(".dsh/cordis.patch.yml", "- id: x\n  a: b: c\n");
  auto invalid = ensure_providers_not_shadowed(path);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string(), "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 2 column 7 (" +
                                             path.string() + ")");
}

}  // namespace
}  // namespace vevodaz::dsh_config
