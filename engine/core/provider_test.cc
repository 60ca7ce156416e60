#include "engine/core/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/provider_kind.h"
#include "engine/formats/json/reader.h"
#include "testing/temp_home.h"

namespace vevodaz {
namespace {

namespace fj = formats::json;

boost::json::value doc(std::string_view text) {
  auto v = fj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

Provider provider_with(std::string_view settings, std::optional<std::string> type) {
  Provider p{.id = "p", .name = "P", .settings_config = doc(settings)};
  if (type) p.meta = ProviderMeta{.provider_type = std::move(type)};
  return p;
}

std::string claude_env(std::string_view url) {
  return std::string(R"({"env":{"ANTHROPIC_BASE_URL":)") + std::string(url) + "}}";
}

TEST(ProviderKindTest, KindAndManagedAccountDecisions) {
  using K = ProviderKind;
  struct Case {
    std::string settings;
    std::optional<std::string> type;
    K kind;
    bool managed;
    bool codex, xai;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt, K::Other, false, false, false},
      {"null", std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://api.githubcopilot.com")"), std::nullopt, K::GithubCopilot, true, false, false},
      {claude_env(R"("https://api.individual.githubcopilot.com/v1/")"), std::nullopt, K::GithubCopilot, true, false, false},
      {claude_env(R"("HTTPS://API.GithubCopilot.COM:443")"), std::nullopt, K::GithubCopilot, true, false, false},
      // The URL test wins over any type.
      {claude_env(R"("https://api.githubcopilot.com")"), "codex_oauth", K::GithubCopilot, true, true, false},
      {claude_env(R"("https://api.githubcopilot.com")"), "xai_oauth", K::GithubCopilot, true, false, true},
      {"{}", "github_copilot", K::GithubCopilot, true, false, false},
      {"{}", "codex_oauth", K::CodexOAuth, true, true, false},
      {"{}", "xai_oauth", K::XaiOAuth, true, false, true},
      {"{}", "Codex_oauth", K::Other, false, false, false},
      {"{}", " codex_oauth", K::Other, false, false, false},
      {"{}", "", K::Other, false, false, false},
      {"{}", "anthropic", K::Other, false, false, false},
      {R"({"env":{"ANTHROPIC_BASE_URL":42}})", std::nullopt, K::Other, false, false, false},
      {R"({"env":"https://api.githubcopilot.com"})", std::nullopt, K::Other, false, false, false},
      // Hosts that merely mention the sign-in host are not it.
      {claude_env(R"("https://evil.example/x/api.githubcopilot.com")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://evil.example/?u=https://api.githubcopilot.com")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://api.githubcopilot.com@evil.example/")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://api.githubcopilot.com.evil.example/")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://evilgithubcopilot.com/")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("http://api.githubcopilot.com")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("api.githubcopilot.com")"), std::nullopt, K::Other, false, false, false},
      // The ChatGPT Codex back end: managed, though its kind stays Other without a type.
      {claude_env(R"("https://chatgpt.com/backend-api/codex")"), std::nullopt, K::Other, true, false, false},
      {claude_env(R"("https://chatgpt.com/backend-api/codex/responses")"), std::nullopt, K::Other, true, false, false},
      {claude_env(R"("https://chatgpt.com/backend-api/codexx")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://chatgpt.com/other/backend-api/codex")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("https://evil.example/chatgpt.com/backend-api/codex")"), std::nullopt, K::Other, false, false, false},
      {claude_env(R"("http://chatgpt.com/backend-api/codex")"), std::nullopt, K::Other, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Provider p = provider_with(c.settings, c.type);
    EXPECT_EQ(ProviderKind::of(p), c.kind) << "case " << i << ": " << c.settings;
    EXPECT_EQ(p.uses_managed_account_auth(), c.managed) << "case " << i << ": " << c.settings;
    EXPECT_EQ(p.is_codex_oauth(), c.codex) << "case " << i;
    EXPECT_EQ(p.is_xai_oauth(), c.xai) << "case " << i;
  }
  static_assert(sizeof(ProviderKind) == 1);
}

// The host decides, however the URL spells it: escaped or in capitals it is the same host; named
// only in the path, the query or the user part, or as a look-alike, it is not.
TEST(ProviderKindTest, HttpsUrlOnADomainIsJudgedByItsHost) {
  struct Case {
    std::string_view url;
    bool copilot;
  };
  const Case cases[] = {
      {"https://api.githubcopilot.com", true},
      {"https://API.GitHubCopilot.COM/v1", true},
      {"  https://api.individual.githubcopilot.com/chat  ", true},
      {"https://api.githubcopilot%2Ecom", true},
      {"https://api.github%63opilot.com/v1", true},
      {"http://api.githubcopilot.com", false},
      {"https://githubcopilot.com.example.org", false},
      {"https://notgithubcopilot.com", false},
      {"https://example.org/githubcopilot.com", false},
      {"https://example.org/?to=api.githubcopilot.com", false},
      {"https://api.githubcopilot.com@example.org", false},
      {"https://example.org", false},
      {"https://api.example%2Ecom", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_copilot_api_url(c.url), c.copilot) << c.url;
  EXPECT_TRUE(is_chatgpt_codex_url("https://ChatGPT.com/backend-api/codex/responses"));
  EXPECT_TRUE(is_chatgpt_codex_url("https://chatgpt%2ecom/backend-api/codex"));
  EXPECT_FALSE(is_chatgpt_codex_url("https://chatgpt.com/backend-api/codexx"));
  EXPECT_FALSE(is_chatgpt_codex_url("https://example.org/chatgpt.com/backend-api/codex"));
}

TEST(ProviderKindTest, AbsentAndEmptyMetaAreAlike) {
  Provider p = provider_with("{}", std::nullopt);
  EXPECT_EQ(ProviderKind::of(p), ProviderKind::Other);
  p.meta = ProviderMeta{};
  EXPECT_EQ(ProviderKind::of(p), ProviderKind::Other);
  EXPECT_EQ(provider::billing_multiplier(p).to_string(), "1");
}

TEST(BillingMultiplierTest, Parse) {
  struct Case {
    std::string_view text;
    std::optional<std::string> value;  // none: the error text
  };
  const std::vector<Case> cases = {
      {" 1.5 ", "1.5"},  {"1.50", "1.50"}, {"0", "0"},        {"1000", "1000"}, {"1000.000", "1000.000"},
      {"\t2\n", "2"},    {"0.25", "0.25"}, {".5", "0.5"},     {"1000.01", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {"+1", std::nullopt}, {"1e2", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {"1,5", std::nullopt},
      {"1_0", std::nullopt}, {"1.2.3", std::nullopt}, {".", std::nullopt}, {"1 000", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = provider::parse_billing_multiplier(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->to_string(), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), "Billing multiplier must be a decimal from 0 to 1000.") << c.text;
    }
  }
}

TEST(BillingMultiplierTest, FallsBackToOne) {
  struct Case {
    std::optional<std::string> text;
    std::string value;
  };
  const std::vector<Case> cases = {{std::nullopt, "1"}, {"2000", "1"}, {"x", "1"}, {" 2.50", "2.50"}, {"0", "0"}};
  for (const auto& c : cases) {
    Provider p;
    p.meta = ProviderMeta{.billing_multiplier = c.text};
    EXPECT_EQ(provider::billing_multiplier(p).to_string(), c.value);
  }
}

class UsageCredentialsTest : public vevodaz::testing::TempHomeTest {};

// Stands in for Codex's own reader, which lives above this module.
std::pair<std::string, std::string> fake_codex_reader(const boost::json::value& settings) {
  const auto* obj = settings.if_object();
  if (!obj || !obj->contains("config")) return {"wrong", "reader saw other settings"};
  return {"https://codex.example/v1//", "codex-key"};
}

TEST_F(UsageCredentialsTest, EveryToolKind) {
  struct Case {
    AppType app;
    std::string settings;
    std::string base_url, api_key;
  };
  const std::vector<Case> cases = {
      {AppType::Claude, R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example/","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"k2"}})",
       "https://a.example", "k2"},
      {AppType::Claude, R"({"env":{"ANTHROPIC_BASE_URL":" https://a.example///","OPENROUTER_API_KEY":"or","GOOGLE_API_KEY":"g"}})",
       " https://a.example", "or"},
      {AppType::Claude, R"({"env":{"ANTHROPIC_AUTH_TOKEN":7,"GOOGLE_API_KEY":" g "}})", "", " g "},
      {AppType::ClaudeDesktop, R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}})", "u", "t"},
      {AppType::Claude, R"({"env":[1]})", "", ""},
      // Codex settings go to the reader the caller hands in (below); only the "/" trim is ours.
      {AppType::Codex, R"({"config":"x"})", "https://codex.example/v1", "codex-key"},
      {AppType::Gemini, R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g/","GEMINI_API_KEY":"","GOOGLE_API_KEY":"gk"}})",
       "https://g", "gk"},
      {AppType::Agy, R"({"env":{"GEMINI_API_KEY":"a"}})", "", "a"},
      // Grok Build's settings are read by the reader its module registers; none registered here.
      {AppType::GrokBuild, R"({"config":"[models]\ndefault = \"g\"\n"})", "", ""},
      {AppType::OpenCode, R"({"options":{"baseURL":"https://o/","apiKey":" ok "}})", "https://o", " ok "},
      {AppType::OpenCode, R"({"npm":"x"})", "", ""},
      {AppType::Mcode, R"({"options":{"baseUrl":"wrong key","apiKey":"k"}})", "", "k"},
      {AppType::OpenClaw, R"({"baseUrl":"https://c/","apiKey":"ck"})", "https://c", "ck"},
      {AppType::Hermes, R"({"base_url":"https://h","api_key":"hk"})", "https://h", "hk"},
      // Pi's settings are read by the reader its module registers (below); none registered here.
      {AppType::Pi, R"({"baseUrl":"https://pi/","apiKey":"k"})", "", ""},
      {AppType::Kimi, R"({"provider":{"base_url":"https://k/","api_key":"kk"}})", "https://k", "kk"},
      {AppType::Dsh, R"({"options":{"baseURL":"https://d","apiKey":"dk"}})", "https://d", "dk"},
      // Oh My Pi's settings are read by the reader its module registers; none registered here.
      {AppType::Omp, R"({"baseUrl":"https://omp/","apiKey":"k"})", "", ""},
      // Copilot's settings are read by the reader its module registers; none registered here.
      {AppType::Copilot, R"({"provider":{"baseUrl":"https://cp/","apiKey":"","bearerToken":"bt"}})", "", ""},
      {AppType::WorkBuddy, R"({"models":[{"url":"https://wb/v1/chat/completions/","apiKey":"wk"}]})", "https://wb/v1", "wk"},
      {AppType::WorkBuddy, R"({"url":"","apiKey":"top","models":[{"url":"https://wb2/chat/completions","apiKey":"m"}]})",
       "https://wb2", "top"},
      {AppType::WorkBuddy, R"({"url":"https://x/chat/completions/v1/"})", "https://x/chat/completions/v1", ""},
      {AppType::WorkBuddy, R"({"models":{}})", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Provider p = provider_with(c.settings, std::nullopt);
    auto [url, key] = p.resolve_usage_credentials(c.app, &fake_codex_reader);
    EXPECT_EQ(url, c.base_url) << "case " << i << " " << as_str(c.app) << ": " << c.settings;
    EXPECT_EQ(key, c.api_key) << "case " << i << " " << as_str(c.app) << ": " << c.settings;
  }
}

// A tool module's registered reader answers for its kind; core only trims the trailing "/".
std::pair<std::string, std::string> fake_pi_reader(const boost::json::value& settings) {
  const auto* obj = settings.if_object();
  return {obj && obj->contains("baseUrl") ? "https://pi.example//" : "", "pi-key"};
}

TEST(UsageCredentialReaderTest, RegisteredReaderAnswersForItsKind) {
  const auto earlier = provider::usage_credential_reader(AppType::Pi);
  provider::register_usage_credential_reader(AppType::Pi, &fake_pi_reader);
  Provider p{.id = "p", .settings_config = boost::json::object{{"baseUrl", "x"}}};
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Pi, &fake_codex_reader),
            (std::pair<std::string, std::string>{"https://pi.example", "pi-key"}));
  // Other kinds are not affected.
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Hermes, &fake_codex_reader), (std::pair<std::string, std::string>{}));
  provider::register_usage_credential_reader(AppType::Pi, nullptr);
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Pi, &fake_codex_reader), (std::pair<std::string, std::string>{}));
  provider::register_usage_credential_reader(AppType::Pi, earlier);
}

}  // namespace
}  // namespace vevodaz
