/*
 * Checks how settings_from_environment parses values, with a map in place of the process
 * environment so that the machine's own variables cannot change the outcome.
 */
#include "engine/platform/system_proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vevodaz::platform {
namespace {

// A name missing from the map is unset, while one mapped to blanks is set but blank; the parser
// must treat both alike.
SystemProxySettings from(const std::map<std::string, std::string>& env) {
  return settings_from_environment([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SystemProxyTest, EnvironmentVariablesUpperCaseFirstBlankCountsAsUnset) {
  struct Case {
    std::map<std::string, std::string> env;
    SystemProxySettings expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "http://p:1"}}, {.http_proxy = "http://p:1"}},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, {.http_proxy = "http://upper:1"}},
      {{{"HTTP_PROXY", "  "}, {"http_proxy", "http://lower:1"}}, {.http_proxy = "http://lower:1"}},
      {{{"https_proxy", " http://s:2 "}, {"ALL_PROXY", "socks5://a:3"}},
       {.https_proxy = "http://s:2", .all_proxy = "socks5://a:3"}},
      {{{"no_proxy", "localhost, 127.0.0.1,,.corp "}}, {.no_proxy = {"localhost", "127.0.0.1", ".corp"}}},
  };
  // Whole settings are compared, so a field that a case leaves out must come back empty.
  for (const auto& c : cases) EXPECT_EQ(from(c.env), c.expected);
}

}  // namespace
}  // namespace vevodaz::platform
