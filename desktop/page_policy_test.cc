/*
 * Checks the page rules with tables of messages and addresses. The message tests run each text
 * through read_call and feed the resulting caller to the access list, so they cover the flag and
 * its effect on commands together. The navigation test compares verdicts directly.
 */
#include "desktop/page_policy.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace vevodaz::desktop::page {
namespace {

// Contains letters so that the letter-case row can change a to f into capitals and keep the length
// the same.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Pastes both texts into the JSON unescaped, so neither may contain a quote or a backslash.
std::string message(std::string_view token, std::string_view cmd = "credential_read") {
  return R"({"token":")" + std::string(token) + R"(","cmd":")" + std::string(cmd) + R"(","args":{"name":"tokens"}})";
}

// Each message as the window's handler sees it, and whether the access list lets it through to the
// credential files and to the HTTP module.
TEST(PageMessage, OnlyOurTopPageWithTheTokenIsOurPage) {
  // `what` labels a failing row; `ours` is both the expected caller flag and the choice between
  // the access checks below.
  struct Case {
    const char* what;
    std::string text;
    const char* page_uri;
    bool ours;
  } cases[] = {
      {"our page with the token", message(kToken), "vantrel-app://localhost/index.html", true},
      {"our origin without a path", message(kToken), "vantrel-app://localhost", true},
      {"the right token from another address", message(kToken), "https://evil.example/page.html", false},
      {"the right token from a look-alike origin", message(kToken), "vantrel-app://localhost.evil.example/", false},
      {"the right token from our scheme on another port", message(kToken), "vantrel-app://localhost:8/index.html",
       false},
      {"the right token while the view shows nothing", message(kToken), nullptr, false},
      {"a wrong token from our address", message("0123"), "vantrel-app://localhost/index.html", false},
      {"the token with a different letter case", message("0123456789ABCDEF0123456789abcdef0123456789abcdef"),
       "vantrel-app://localhost/index.html", false},
      // A sub-frame gets no bridge, so what it posts to the handler itself carries no token; the view
      // still shows our page at its top level.
      {"a sub-frame of our page", R"({"cmd":"credential_read","args":{"name":"tokens"}})",
       "vantrel-app://localhost/index.html", false},
      {"a token that is not a string", R"({"token":1,"cmd":"credential_read"})", "vantrel-app://localhost/index.html",
       false},
  };
  for (const auto& c : cases) {
    auto call = read_call(c.text, kToken, c.page_uri, "main");
    // Rows that are not ours must still parse as calls: a bad token or address changes the caller,
    // not whether there is a call. The assertion also guards the dereferences below.
    ASSERT_TRUE(call) << c.what;
    EXPECT_EQ(call->caller.embedded_origin, c.ours) << c.what;
    EXPECT_EQ(call->caller.window_label, "main") << c.what;
    // The command inside the message plays no part here; the caller read from it is tried against
    // each of these names.
    for (std::string_view cmd : {"credential_read", "tessary_apply_import", "plugin:http|fetch"}) {
      auto refusal = access::check(cmd, call->caller);
      if (c.ours) {
        EXPECT_FALSE(refusal) << c.what << " " << cmd;
      } else {
        // Compares the whole refusal text, so being refused with some other wording fails too.
        EXPECT_EQ(refusal, access::acl_refusal(cmd)) << c.what << " " << cmd;
      }
    }
  }
}

TEST(PageMessage, WhatIsNotACallIsNone) {
  // Covers each way to be no call: text that does not parse ("" and "{"), JSON that is not an
  // object (the array and the bare string), a missing "cmd", and a "cmd" that is not a string.
  for (const char* text : {"", "[]", "{", R"({"token":"x"})", R"({"cmd":5})", R"("credential_read")"})
    EXPECT_FALSE(read_call(text, kToken, "vantrel-app://localhost/index.html", "main")) << text;
  auto call = read_call(R"({"token":"t","cmd":"x"})", "t", "vantrel-app://localhost/", "main");
  ASSERT_TRUE(call);
  EXPECT_EQ(boost::json::serialize(call->args), "{}");
}

TEST(PageNavigation, TheWindowStaysOnOurOrigin) {
  struct Case {
    const char* uri;
    Navigation verdict;
  } cases[] = {
      {"vantrel-app://localhost/index.html", Navigation::Allow},
      {"vantrel-app://localhost/settings?x=1#y", Navigation::Allow},
      {"vantrel-app://localhost", Navigation::Allow},
      {"about:blank", Navigation::Allow},
      {"about:srcdoc", Navigation::Allow},
      {"https://vantrel.com/docs", Navigation::OpenOutside},
      {"http://127.0.0.1/page.html", Navigation::OpenOutside},
      {"HTTPS://example.com/", Navigation::OpenOutside},
      {"vantrel-app://localhost.evil.example/index.html", Navigation::Refuse},
      {"vantrel-app://other/index.html", Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse},
      {"data:text/html,<p>x</p>", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"blob:https://example.com/1234", Navigation::Refuse},
      {"vantrel://auth/callback?code=1", Navigation::Refuse},
      {"about:config", Navigation::Refuse},
      {"https:///no-host", Navigation::Refuse},
      {"", Navigation::Refuse},
      {"not a url", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.uri), c.verdict) << c.uri;
}

}  // namespace
}  // namespace vevodaz::desktop::page
