/*
 * Checks the lenient readers on small config texts, first directly and then through a Provider
 * that resolves its usage credentials. The cases share a common head and append the lines under
 * test, so each text differs only in its URL and key. Since keys may come from the environment,
 * both tests set their variables through a guard that puts the old values back when the test ends.
 */
#include "engine/tools/grok_config/model.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/provider.h"
#include "engine/tools/usage_credentials.h"
#include "testing/temp_home.h"

namespace vevodaz {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable for the test.
  void set(const char* name, const char* value) {
    // Only the first call for a name saves the old value; a second one would otherwise record the
    // test's own value and restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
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
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(GrokExtractTest, ModelInUse) {
  ScopedEnv env;
  env.set("VZ_GROK_SET", "  from-env ");
  env.set("VZ_GROK_BLANK", "   ");
  env.set("VZ_GROK_UNSET", nullptr);
  // The text ends inside [model.g], so every line a case appends lands in that table. The window
  // of -1 shows that the sign is not checked.
  const std::string head =
      "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"m\"\nname = \"G\"\napi_backend = \"responses\"\n"
      "context_window = -1\n";
  struct Case {
    std::string text;
    std::optional<std::string> url;
    std::optional<std::string> key;
  };
  // A blank api_key counts as absent and lets env_key answer. A base_url of 5 rejects the whole
  // model, so the valid key "k" beside it is not returned either.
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
    // A case that expects a key must also give a URL, as it is dereferenced here.
    if (creds) EXPECT_EQ(creds->first, *c.url);
  }
}

// The provider record reads a Grok Build provider's usage URL and key through the reader the tool
// layer registers: the model in use's base URL (trailing "/" removed) and its key.
TEST(GrokExtractTest, UsageCredentialsOfAProvider) {
  ScopedEnv env;
  env.set("VZ_TEST_GROK_KEY", "  grok-env-key ");
  tools::install_usage_credential_readers();
  const std::string config =
      "[models]\ndefault = \" g \"\n[model.g]\nmodel = \"m\"\nbase_url = \"https://grok.example/v1//\"\n"
      "name = \"G\"\napi_backend = \"responses\"\ncontext_window = 1\n";
  struct Case {
    boost::json::value settings;
    std::pair<std::string, std::string> expected;
  };
  // The first case has no key and still yields its URL; settings of the wrong shape yield two
  // empty texts, not an error.
  const std::vector<Case> cases = {
      {boost::json::object{{"config", config}}, {"https://grok.example/v1", ""}},
      {boost::json::object{{"config", config + "env_key = \"VZ_TEST_GROK_KEY\"\n"}}, {"https://grok.example/v1", "grok-env-key"}},
      {boost::json::object{{"config", boost::json::object{}}}, {"", ""}},
      {boost::json::array{}, {"", ""}},
  };
  for (const auto& c : cases) {
    Provider p;
    p.settings_config = c.settings;
    EXPECT_EQ(p.resolve_usage_credentials(AppType::GrokBuild, nullptr), c.expected) << boost::json::serialize(c.settings);
  }
}

}  // namespace
}  // namespace vevodaz
