#include "engine/proxy/providers/url_hosts.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::providers {
namespace {

TEST(ProviderUrlPredicates, IsMistralApi) {
  struct Case {
    std::string_view url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://api.mistral.ai/v1", true},
      {"https://API.Mistral.AI", true},                     // the parser lower-cases domain hosts
      {"http://api.mistral.ai:8443/v1/chat", true},         // scheme and port do not matter
      {"https://eu.api.mistral.ai/v1", false},              // exactly the host, no subdomain
      {"https://mistral.ai/v1", false},
      {"https://proxy.example.com/api.mistral.ai/v1", false},  // only in the path
      {"https://proxy.example.com/v1?u=https://api.mistral.ai", false},
      {"https://api.mistral.ai@evil.example/v1", false},    // user part, not the host
      {"api.mistral.ai/v1", false},                         // no scheme: not a URL
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mistral_api(c.url), c.expected) << c.url;
}

TEST(ProviderUrlPredicates, UrlHostIsOrUnder) {
  const std::array<std::string_view, 2> domains = {"example.com", kOpenRouterDomain};
  struct Case {
    std::string_view url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://example.com/v1", true},
      {"  HTTPS://API.EXAMPLE.COM/v1 \n", true},  // trimmed; upper-case subdomain
      {"https://a.b.openrouter.ai/api", true},
      {"https://badexample.com", false},            // the domain's text without a "." before it
      {"https://example.com.evil.net", false},
      {"https://evil.net/example.com", false},      // only in the path
      {"https://evil.net/?h=openrouter.ai", false}, // only in the query
      {"https://example.com@evil.net/", false},     // only in the user part
      {"not a url", false},
      {"mailto:someone@example.com", false},        // no host
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host_is_or_under(c.url, domains), c.expected) << c.url;
  EXPECT_FALSE(url_host_is_or_under("https://example.com", {}));
}

TEST(ProviderUrlPredicates, IsMoonshotApiByHostWhateverTheScheme) {
  struct Case {
    std::string_view url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://api.moonshot.cn/v1", true},
      {"https://API.Moonshot.AI/v1", true},
      {" https://api.kimi.com/coding/v1\n", true},     // trimmed, as the Copilot test trims
      {"https://eu.api.moonshot.ai/v1", true},          // under a host
      {"https://evilapi.moonshot.cn/v1", false},        // the host's letters without a "." before them
      {"https://api.moonshot.cn.evil.example/v1", false},
      {"https://evil.example/api.moonshot.cn", false},  // only in the path
      {"https://evil.example/?to=api.kimi.com", false},  // only in the query
      {"https://api.moonshot.cn@evil.example/", false},  // only in the user part
      {"http://api.moonshot.cn/v1", true},              // the scheme does not count
      {"HTTP://api.kimi.com:8080/coding/v1", true},
      {"http://eu.api.moonshot.ai/v1", true},
      {"http://127.0.0.1:9000/api.moonshot.cn", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_moonshot_api(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace vevodaz::proxy::providers
