/*
 * Pins the access list's behaviour with tables of inputs and expected answers, covering the size
 * of the grant, who may call which command, and which URLs the HTTP and opener scopes accept. The
 * tables pair accepted inputs with near misses, so both a scope that grows and one that shrinks
 * show up. The tests share no state and call the public functions directly, without a window or a
 * network.
 */
#include "desktop/access_list.h"

#include <gtest/gtest.h>

namespace vevodaz::desktop::access {
namespace {

// A granted command added or dropped by accident changes this count, so a deliberate change to the
// grant has to update it too.
TEST(AccessList, GrantHasTheHundredCommands) {
  EXPECT_EQ(allowed_module_commands().size(), 100u);
}

TEST(AccessList, WhoMayCallWhat) {
  // The other two callers each differ from this one in a single field, so a refusal shows that the
  // origin and the window label are each required.
  const Caller ours{"main", true};
  const Caller remote{"main", false};
  const Caller other_window{"settings", true};
  struct Case {
    std::string command;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"plugin:http|fetch", ours, true},
      {"plugin:event|listen", ours, true},
      {"plugin:deep-link|get_current", ours, true},
      {"plugin:opener|open_url", ours, true},
      {"plugin:window|title", ours, true},
      {"plugin:window|show", ours, false},
      {"plugin:window|close", ours, false},
      {"plugin:window|set_title", ours, false},
      {"plugin:webview|create_webview", ours, false},
      {"plugin:webview|clear_all_browsing_data", ours, false},
      {"plugin:app|exit", ours, false},
      {"plugin:app|default_window_icon", ours, false},
      {"plugin:deep-link|register", ours, false},
      {"plugin:deep-link|is_registered", ours, false},
      {"plugin:opener|open_path", ours, false},
      {"plugin:shell|execute", ours, false},
      {"plugin:http|fetch", remote, false},
      {"plugin:http|fetch", other_window, false},
      {"credential_read", ours, true},
      {"credential_read", remote, false},
      {"tessary_apply_import", remote, false},
      {"tessary_apply_import", other_window, false},
  };
  for (const auto& c : cases) {
    auto refusal = check(c.command, c.caller);
    // check() returns the refusal, so an empty result means allowed. The label is printed because
    // the same command appears with several callers.
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " " << c.caller.window_label;
    if (refusal) EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL");
  }
  // Names that are neither are left to the dispatcher (answered as not found).
  EXPECT_FALSE(check("Credential_Read", ours));
  // Command names are case-sensitive: the capitalised spelling isn't the application's command, so
  // check() lets it through and the dispatcher is expected to reply with this text.
  EXPECT_EQ(not_found("Credential_Read"), "Command Credential_Read not found");
}

// The https cases rely on signin_host() and console_host() returning the names spelled here. Among
// the refusals, port 9090 and a missing port fail on the port, "localhost" fails because names
// aren't resolved, and "/api/v1" fails for want of its final slash. The encoded dots and slashes
// are rejected before normalisation, while the plain ".." case is resolved first and then misses
// the prefix.
TEST(AccessList, HttpScope) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:3010/any/path?q=1", true},
      {"http://127.0.0.1:3001/x", true},
      {"https://sso.vantrel.com/realms/vantrel/.well-known/openid-configuration", true},
      {"https://console.vantrel.com/api/v1/logout", true},
      {"https://console.vantrel.com/model-gateway/v1/access", true},
      {"HTTPS://CONSOLE.VANTREL.COM/model-gateway/v1/access", true},
      {"https://console.vantrel.com:443/api/v1/x", true},
      {"http://127.0.0.1:9090/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:8080/", false},
      {"http://sso.vantrel.com/realms", false},
      {"https://console.vantrel.com/console", false},
      {"https://console.vantrel.com/api/v2/x", false},
      {"https://console.vantrel.com/api/v1", false},
      {"https://console.vantrel.com/api/v1/../../admin", false},
      {"https://console.vantrel.com/api/v1/%2e%2e/%2E%2E/admin", false},
      {"https://console.vantrel.com/model-gateway/..%2f..%2fadmin", false},
      {"https://console.vantrel.com/model-gateway/..%5cadmin", false},
      {"https://console.vantrel.com.evil.example/api/v1/", false},
      {"https://user:pw@console.vantrel.com/api/v1/", false},
      {"https://evil.example/?https://console.vantrel.com/api/v1/", false},
      {"ftp://127.0.0.1:8080/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_url_allowed(c.url), c.allowed) << c.url;
  EXPECT_EQ(scope_refusal("http://x/"), "url not allowed on the configured scope: http://x/");
}

// An arbitrary web host passes, since only the scheme and the presence of a host count. The file,
// javascript and smb addresses are refused by scheme, as is the application's own link scheme, and
// "/relative" because it has no scheme at all.
TEST(AccessList, OpenerScope) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://console.vantrel.com/sso/entry?continue=x", true},
      {"http://example.com", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vantrel://auth/callback", false},
      {"smb://host/share", false},
      {"/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace vevodaz::desktop::access
