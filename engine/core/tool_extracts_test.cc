/*
 * Checks the readers that pull a request URL and a usage key out of tools' settings, and the
 * conversion of old Copilot settings. Settings are written as literal text, and the JSON ones pass
 * through doc() first. Key lookups depend on the process environment, so tests pin the variables
 * they name through ScopedEnv, which puts the old values back when it goes out of scope. The key
 * file lookups also write .env files under a temporary home, and each step there builds on the
 * files left by the one before.
 */
#include "engine/core/tool_extracts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz {
namespace {

namespace fj = formats::json;

// Text that does not parse marks the test as failed but lets it go on with a JSON null.
boost::json::value doc(std::string_view text) {
  auto v = fj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves, so setting a variable twice still restores the value
    // from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because a later setenv may overwrite the storage getenv points to.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Null removes the variable, while "" leaves it defined but empty; the lookups are tested with
    // both.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt records that the variable did not exist, so the destructor unsets it instead of
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(GrokExtractTest, ModelInUse) {
  ScopedEnv env;
  env.set("VZ_GROK_SET", "  from-env ");
  env.set("VZ_GROK_BLANK", "   ");
  env.set("VZ_GROK_UNSET", nullptr);
  // The text ends inside [model.g], so the lines each case appends become keys of that table. The
  // negative context_window must not make the reader give up.
  const std::string head =
      "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"m\"\nname = \"G\"\napi_backend = \"responses\"\n"
      "context_window = -1\n";
  struct Case {
    std::string text;
    std::optional<std::string> url;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {head + "base_url = \"https://x//\"\napi_key = \" k \"\n", "https://x", "k"},
      {head + "base_url = \"https://x/ \"\napi_key = \" \"\nenv_key = \"VZ_GROK_SET\"\n", "https://x/ ", "from-env"},
      {head + "base_url = \"u\"\nenv_key = \"VZ_GROK_UNSET\"\n", "u", std::nullopt},
      {head + "base_url = \"u\"\nenv_key = \"VZ_GROK_BLANK\"\n", "u", std::nullopt},
      {head + "base_url = 5\napi_key = \"k\"\n", std::nullopt, std::nullopt},
      {"[models]\ndefault = \"other\"\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"[[[", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grok_config::extract_base_url(c.text), c.url) << c.text;
    auto creds = grok_config::extract_credentials(c.text);
    EXPECT_EQ(creds ? std::optional(creds->second) : std::nullopt, c.key) << c.text;
    // Dereferencing c.url relies on the table: a case that expects a key must also expect a URL.
    if (creds) EXPECT_EQ(creds->first, *c.url);
  }
}

TEST(PiExtractTest, BaseUrlAndUsageKey) {
  EXPECT_EQ(pi_config::provider_base_url(doc(R"({"baseUrl":"u/"})")).value_or("x"), "u/");
  // An empty provider URL counts as missing, and the search passes over the model without a URL to
  // reach "m2".
  EXPECT_EQ(pi_config::provider_base_url(doc(R"({"baseUrl":"","models":[{},{"baseUrl":"m2"}]})")).value_or("x"), "m2");
  EXPECT_EQ(pi_config::provider_base_url(doc("[]")).error().to_string(), "无效输入: Pi provider configuration must be an object");
  EXPECT_EQ(pi_config::provider_base_url(doc("{}")).error().to_string(), "无效输入: Pi provider has no request URL");
  EXPECT_EQ(omp_config::provider_base_url(doc("1")).error().to_string(), "配置错误: omp.errors.invalidProvider");
  EXPECT_EQ(omp_config::provider_base_url(doc(R"({"models":[{"baseUrl":"m"}]})")).value_or("x"), "m");
  EXPECT_EQ(omp_config::provider_base_url(doc("{}")).error().to_string(), "无效输入: Oh My Pi provider has no request URL");

  ScopedEnv env;
  env.set("VZ_PI_A", "alpha");
  env.set("VZ_PI_EMPTY", "");
  env.set("VZ_PI_UNSET", nullptr);
  struct Case {
    std::string_view in, out;
  };
  // A leading "!" gives an empty key. "$$" and "$!" are escapes, and a "$" that starts no valid
  // name or closed brace stays as written. One unset or empty variable empties the whole result,
  // so "pre-$VZ_PI_UNSET" gives "" and not "pre-".
  const std::vector<Case> cases = {
      {"!cat ~/.key", ""},        {"plain", "plain"},          {"", ""},
      {"$$", "$"},                {"a$!b", "a!b"},             {"x$", "x$"},
      {"$1abc", "$1abc"},         {"${}", "${}"},              {"${1A}", "${1A}"},
      {"${VZ_PI_A}bc", "alphabc"}, {"$VZ_PI_A-x", "alpha-x"},  {"pre-$VZ_PI_UNSET", ""},
      {"$VZ_PI_EMPTY", ""},       {"${VZ_PI_A", "${VZ_PI_A"},  {"k ${VZ_PI_A} $", "k alpha $"},
  };
  for (const auto& c : cases) EXPECT_EQ(pi_config::resolve_usage_api_key(c.in), c.out) << c.in;
}

class OmpUsageKeyTest : public vevodaz::testing::TempHomeTest {
 protected:
  ScopedEnv env_;
  // The profile and directory variables could move the searched folders, and a VZ_OMP_KEY already
  // set would win over the files.
  void SetUp() override {
    for (const char* name : {"OMP_PROFILE", "PI_PROFILE", "PI_CONFIG_DIR", "PI_CODING_AGENT_DIR", "VZ_OMP_KEY"}) {
      env_.set(name, nullptr);
    }
  }
};

TEST_F(OmpUsageKeyTest, LooksUpEnvironmentThenEnvFiles) {
  EXPECT_EQ(omp_config::resolve_usage_api_key("!echo x"), "");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "VZ_OMP_KEY");  // defined nowhere
  EXPECT_EQ(omp_config::resolve_usage_api_key("sk-literal"), "sk-literal");

  home_.write(".env", "VZ_OMP_KEY=home\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "home");
  // This file is preferred to the one in the home directory, and an unquoted value ends before "
  // #".
  home_.write(".omp/.env", "VZ_OMP_KEY=config # comment\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "config");
  // The last assignment wins. "export", blanks around "=" and CRLF line ends are accepted, and
  // quotes keep the "#" and the trailing blank.
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=early\r\nexport VZ_OMP_KEY = \"agent # kept \" # c\r\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "agent # kept ");
  // The last assignment in a file is empty: that file gives nothing and the next one is searched.
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=early\nVZ_OMP_KEY=\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "config");
  // The value ends at the first matching quote, so the rest of the line is dropped.
  home_.write(".omp/agent/.env", "VZ_OMP_KEY='q'x'\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "q");

  // A profile moves the agent and configuration directories.
  env_.set("OMP_PROFILE", "work");
  // The default agent file still holds "q" here, so getting "profile" shows that it is no longer
  // consulted.
  home_.write(".omp/profiles/work/.env", "VZ_OMP_KEY=profile\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "profile");
  home_.write(".omp/profiles/work/agent/.env", "VZ_OMP_KEY=profile-agent\n");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "profile-agent");
  // An invalid profile leaves out the candidates that need it.
  env_.set("OMP_PROFILE", "Work");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "home");

  env_.set("VZ_OMP_KEY", "from-env");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "from-env");
  // An empty variable counts as undefined, so the search goes on to the files.
  env_.set("VZ_OMP_KEY", "");
  EXPECT_EQ(omp_config::resolve_usage_api_key("VZ_OMP_KEY"), "home");
}

TEST(CopilotLegacyTest, Converts) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // An existing provider object or a blank or non-string URL prevents conversion, while a provider
  // that is text is kept. "+8192 " reads as 8192; "8,192" and 18446744073709551616, one past the
  // 64-bit unsigned maximum, are dropped. Token limits need a model to attach to. Headers split at
  // real line ends and at a literal backslash followed by n; lines without a colon or name are
  // skipped, and the second A replaces the first.
  const std::vector<Case> cases = {
      {R"({"provider":{},"env":{"COPILOT_PROVIDER_BASE_URL":"u"}})", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"  "}})", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":5}})", std::nullopt},
      {R"({"env":[]})", std::nullopt},
      {R"("x")", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":" u ","COPILOT_PROVIDER_AZURE_API_VERSION":"v","COPILOT_PROVIDER_TYPE":"azure"}})",
       R"({"provider":{"type":"azure","baseUrl":"u","azure":{"apiVersion":"v"}},"models":[]})"},
      {R"({"provider":"text","env":{"COPILOT_PROVIDER_BASE_URL":"u"}})", R"({"provider":"text","models":[]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_MODEL":"m1","COPILOT_PROVIDER_WIRE_MODEL":"m1","COPILOT_PROVIDER_MODEL_ID":"m1-id","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"+8192 ","COPILOT_PROVIDER_MAX_OUTPUT_TOKENS":"8,192"},"reasoningEffort":"high"})",
       R"({"provider":{"baseUrl":"u"},"models":[{"id":"m1","modelId":"m1-id","maxPromptTokens":8192}],"reasoningEffort":"high"})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_WIRE_MODEL":"w","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"18446744073709551616"}})",
       R"({"provider":{"baseUrl":"u"},"models":[{"id":"w"}]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"5"}})",
       R"({"provider":{"baseUrl":"u"},"models":[]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_HEADERS":"A: 1\\nnocolon\\nB:\r\n: x\nA: 2"}})",
       R"({"provider":{"baseUrl":"u","headers":{"A":"2","B":""}},"models":[]})"},
  };
  for (const auto& c : cases) {
    auto out = copilot_config::convert_legacy_settings(doc(c.in));
    if (!c.out) {
      EXPECT_FALSE(out.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.in;
    // Comparing serialized text also checks the order of keys.
    EXPECT_EQ(fj::write_compact(*out).value_or(""), *c.out) << c.in;
  }
}

}  // namespace
}  // namespace vevodaz
