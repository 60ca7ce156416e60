#include "engine/proxy/privacy_filter/secrets.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/proxy/privacy_filter/filter.h"
#include "engine/proxy/privacy_filter/gitleaks_rules.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

constexpr std::string_view kLogTarget = "proxy::privacy_filter";

std::vector<std::string> secrets_of(const SecretRule& rule, std::string_view text) {
  std::vector<std::string> out;
  for (auto [start, end] : rule.find_secrets(text)) out.emplace_back(text.substr(start, end - start));
  return out;
}

std::vector<std::size_t> selected(const RuleSet& set, std::string_view text) {
  std::vector<std::size_t> out;
  set.gate.select(text, out);
  return out;
}

TEST(PrivacyFilterRules, EmbeddedSetLoadsEveryRuleThatHasARegex) {
  testing::LogCapture logs;
  const RuleSet set = load_rules(kGitleaksRulesToml);
  EXPECT_EQ(kGitleaksRulesToml.size(), 97731u);
  EXPECT_EQ(set.rules.size(), 221u);
  EXPECT_EQ(set.skipped, 0u);
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::info, "[PrivacyFilter] Loaded 221 gitleaks rules (0 skipped)"), 1);
  EXPECT_NE(kGitleaksLicense.find("MIT License"), std::string_view::npos);
}

TEST(PrivacyFilterRules, FallbackRulesTakeOverWhenTheTextYieldsNone) {
  for (std::string_view text : {std::string_view(""), std::string_view("[[rules]\nid = ")}) {
    testing::LogCapture logs;
    const RuleSet set = load_rules(text);
    ASSERT_EQ(set.rules.size(), 7u);
    EXPECT_EQ(logs.count(kLogTarget, spdlog::level::info, "[PrivacyFilter] Loaded 7 gitleaks rules (0 skipped)"), 1);
    int parse_warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("[PrivacyFilter] Failed to parse gitleaks rules: ")) ++parse_warnings;
    }
    EXPECT_EQ(parse_warnings, text.empty() ? 0 : 1);
    // Each fallback rule recognises its vendor's form.
    const std::vector<std::pair<std::size_t, std::string>> samples = {
        {0, "sk-proj-abcdefghijklmnopqrstuv"},
        {1, "AKIAZ3MHALP4QRSTVWXY"},
        {2, "ghp_" + std::string(36, 'a')},
        {3, "AIza" + std::string(35, 'b')},
        {4, "xoxb-1234567890ab"},
        {5, "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl"},
        {6, "-----BEGIN RSA PRIVATE KEY-----"},
    };
    for (const auto& [index, sample] : samples) {
      EXPECT_EQ(secrets_of(set.rules[index], "x " + sample + " y"), std::vector<std::string>{sample}) << index;
    }
    // The gate finds a fallback keyword in upper case.
    EXPECT_EQ(selected(set, "use AKIAZ3MHALP4QRSTVWXY"), std::vector<std::size_t>{1});
  }
}

TEST(PrivacyFilterRules, RuleCompilationAndAllowlists) {
  const std::string toml = R"(
[[rules]]
id = "path-only"
path = '''\.pem$'''
[[rules]]
id = "bad"
regex = '''(?=lookahead)'''
keywords = ["bad"]
[[rules]]
id = "grouped"
regex = '''tok(a)?(b)?=([a-z]*)'''
secretGroup = 1
keywords = ["tok"]
[[rules]]
id = "first-group"
regex = '''pass(x?)=(y*)'''
keywords = ["pass"]
[[rules]]
id = "stopwords"
regex = '''sec=([a-z]+)'''
keywords = ["sec"]
[[rules.allowlists]]
condition = "AND"
stopwords = ["Demo"]
regexes = ['''(?<=x)''']
[[rules]]
id = "paths-and"
regex = '''pw=([a-z]+)'''
keywords = ["Kelvin"]
[[rules.allowlists]]
condition = "and"
stopwords = ["demo"]
paths = ['''.*''']
)";
  testing::LogCapture logs;
  const RuleSet set = load_rules(toml);
  ASSERT_EQ(set.rules.size(), 4u);  // the path-only rule is dropped without counting
  EXPECT_EQ(set.skipped, 1u);
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::info, "[PrivacyFilter] Loaded 4 gitleaks rules (1 skipped)"), 1);
  int skipped_allowlist = 0;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("[PrivacyFilter] Skipped incompatible allowlist regex: ")) ++skipped_allowlist;
  }
  EXPECT_EQ(skipped_allowlist, 1);

  // secretGroup names a group that took part, or the match yields nothing.
  EXPECT_EQ(secrets_of(set.rules[0], "toka=abcd"), std::vector<std::string>{"a"});
  EXPECT_TRUE(secrets_of(set.rules[0], "tokb=abcd").empty());
  // No secretGroup: the first non-empty group, else the whole match.
  EXPECT_EQ(secrets_of(set.rules[1], "pass=yy"), std::vector<std::string>{"yy"});
  EXPECT_EQ(secrets_of(set.rules[1], "pass="), std::vector<std::string>{"pass="});
  // AND with stopwords and no usable regex: the stopword alone makes the exception.
  EXPECT_TRUE(secrets_of(set.rules[2], "sec=mydemovalue").empty());
  EXPECT_EQ(secrets_of(set.rules[2], "sec=realvalue"), std::vector<std::string>{"realvalue"});
  // AND with paths never applies to request text.
  EXPECT_EQ(secrets_of(set.rules[3], "pw=demo"), std::vector<std::string>{"demo"});

  // The gate: keywords in any ASCII case; the Kelvin sign is found in the lower-cased text.
  EXPECT_EQ(selected(set, "TOKA=x"), std::vector<std::size_t>{0});
  EXPECT_EQ(selected(set, "PASS and SEC"), (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(selected(set, "nothing here").empty());
  EXPECT_EQ(selected(set, "\u212Aelvin"), std::vector<std::size_t>{3});
}

TEST(PrivacyFilterRules, GenericRuleDropsDigestsIdsAndLists) {
  const RuleSet set = load_rules(R"(
[[rules]]
id = "generic-api-key"
regex = '''(?:key|[a-z]+_id)[ =]+([0-9A-Za-z,_-]+)'''
keywords = ["key", "_id"]
)");
  ASSERT_EQ(set.rules.size(), 1u);
  const SecretRule& rule = set.rules[0];
  const std::string hex40(40, 'a');
  EXPECT_TRUE(secrets_of(rule, "key " + std::string(32, 'f') + "0123456789abcdef0123456789abcdef").empty());
  EXPECT_TRUE(secrets_of(rule, "key " + hex40).empty());
  EXPECT_EQ(secrets_of(rule, "key " + hex40 + "b"), std::vector<std::string>{hex40 + "b"});
  EXPECT_TRUE(secrets_of(rule, "key 123e4567-e89b-12d3-a456-426614174000").empty());
  EXPECT_TRUE(secrets_of(rule, "key a1b2c3,d4e5f6").empty());
  EXPECT_TRUE(secrets_of(rule, "order_id=12345abcdef").empty());
  EXPECT_EQ(secrets_of(rule, "key a1b2c3d4e5f6"), std::vector<std::string>{"a1b2c3d4e5f6"});
}

TEST(PrivacyFilterRules, SharedTests) {
  EXPECT_FALSE(entropy_at_least("aaaa", 0.5));
  EXPECT_TRUE(entropy_at_least("", 0));
  EXPECT_FALSE(entropy_at_least("", 0.1));
  EXPECT_TRUE(entropy_at_least("ab", 1.0));
  EXPECT_FALSE(entropy_at_least("aab", 1.0));

  const std::vector<std::pair<std::string, bool>> business = {
      {"order_id=12345", true}, {"order_id = 12345", false}, {"api_key_id=1", false},
      {"=1", false},            {"ab=1", false},             {"user_uuid=x", true},
      {"run_seq=2", true},      {"name=2", false},           {"AUTH_ID=2", false},
  };
  for (const auto& [text, expected] : business) EXPECT_EQ(is_business_id_assignment(text), expected) << text;

  EXPECT_TRUE(is_likely_placeholder("value_your_token_1"));
  EXPECT_TRUE(is_likely_placeholder("todo"));
  EXPECT_FALSE(is_likely_placeholder("hunter2abc"));
  EXPECT_TRUE(is_template_var("${API_KEY}"));
  EXPECT_TRUE(is_template_var("{{ secret }}"));
  EXPECT_FALSE(is_template_var("x${API_KEY}"));
  EXPECT_TRUE(is_uuid("123E4567-e89b-12d3-a456-426614174000"));
}

}  // namespace
}  // namespace vevodaz::proxy::privacy_filter
