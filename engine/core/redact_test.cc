#include "engine/core/redact.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "engine/core/log.h"

namespace vevodaz {
namespace {

TEST(RedactUrlOriginTest, Table) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
  const Case cases[] = {
      {"https://user:pass@API.Example.com:8443/v1/messages?key=sk-123#frag", "https://api.example.com:8443"},
      {"https://user:pass@api.example.com:443/v1?key=1", "https://api.example.com"},
      {"http://localhost:80/x", "http://localhost"},
      {"http://127.0.0.1:15721/v1", "http://127.0.0.1:15721"},
      {"HTTPS://Example.COM", "https://example.com"},
      {"https://example.com:0443/", "https://example.com"},
      {"wss://example.com:443/socket", "wss://example.com"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"//Proxy.Example.com:8443/path?q=1", "//proxy.example.com:8443"},
      {"//user:pw@proxy.example.com/path", "//proxy.example.com"},
      {"//proxy.example.com:443/", "//proxy.example.com"},
      {"  https://example.com/x \n", "https://example.com"},
      {"custom://Host:99/x", "custom://host:99"},
      {"data:text/plain,sk-secret", "[invalid target]"},
      {"not a url", "[invalid target]"},
      {"api.example.com/v1", "[invalid target]"},
      {"https://", "[invalid target]"},
      {"https://example.com:99999/", "[invalid target]"},
      {"file:///etc/passwd", "[invalid target]"},
      {"", "[invalid target]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_origin_for_log(c.url), c.origin) << c.url;
}

TEST(RedactUrlWithSecretsTest, Table) {
  struct Case {
    std::string_view url;
    std::vector<std::string> secrets;
    std::string_view redacted;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@API.example.com/v1/models?key=sk-live-123#frag", {}, "https://api.example.com/v1/models"},
      {"https://api.example.com/keys/abcdefgh/usage", {"abcdefgh"}, "https://api.example.com/keys/[REDACTED]/usage"},
      {"https://api.example.com/keys/abcdefg/usage", {"abcdefg"}, "https://api.example.com/keys/abcdefg/usage"},
      {"https://example.com", {}, "https://example.com/"},
      {"https://example.com:443/a/./b/../c", {}, "https://example.com/a/c"},
      {"https://example.com:8443", {}, "https://example.com:8443/"},
      {"//user:pw@Proxy.example.com:8443/p/12345678?x=1", {"12345678"}, "//proxy.example.com:8443/p/[REDACTED]"},
      {"user:password@host.example/path/v1?key=secret", {}, "host.example/path/v1"},
      {"a@b@host.example/path?x", {}, "host.example/path"},
      {"host.example/path/with@at?x", {}, "host.example/path/with@at"},
      {"relative/path#frag", {}, "relative/path"},
      {"https://api.example.com/密钥密钥密钥密钥/x", {"密钥密钥密钥密钥"}, "https://api.example.com/[REDACTED]/x"},
      {"data:text/plain,sk-abcdefgh", {"sk-abcdefgh"}, "data:text/plain,[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_for_log_with_secrets(c.url, c.secrets), c.redacted) << c.url;
}

TEST(RedactKnownSecretsTest, Table) {
  struct Case {
    std::string_view text;
    std::vector<std::string> secrets;
    std::size_t min_length;
    std::string_view redacted;
  };
  const std::vector<Case> cases = {
      {"key=abcdefgh and abcdefgh again", {"abcdefgh"}, 8, "key=[REDACTED] and [REDACTED] again"},
      {"key=abcdefg", {"abcdefg"}, 8, "key=abcdefg"},
      {"key=abcdefg", {"abcdefg"}, 7, "key=[REDACTED]"},
      {"令牌：密钥密钥密钥密钥", {"密钥密钥密钥密钥"}, 8, "令牌：[REDACTED]"},    // 8 characters, 24 bytes
      {"令牌：密钥密钥密钥", {"密钥密钥密钥"}, 8, "令牌：密钥密钥密钥"},           // 6 characters, 18 bytes
      {"aaaaaaaaaaaaaaaa a", {"aaaaaaaaaa"}, 8, "[REDACTED]aaaaaa a"},            // non-overlapping, left to right
      {"REDACTED-ish", {"[REDACTED]x"}, 8, "REDACTED-ish"},
      {"tok=12345678abcdefgh", {"12345678abcdefgh", "12345678"}, 8, "tok=[REDACTED]"},
      {"x=12345678 y=12345678abcdefgh", {"12345678", "12345678abcdefgh"}, 8, "x=[REDACTED] y=[REDACTED]abcdefgh"},
      {"plain", {""}, 0, "plain"},
      {"", {"abcdefgh"}, 8, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_known_secrets_with_min_length(c.text, c.secrets, c.min_length), c.redacted) << c.text;
  }
}

TEST(ErrorForLogTest, Table) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  };
  const Case cases[] = {
      {"TOML parse error at line 3, column 9\n"
       "  |\n"
       "3 | api_key = \"sk-live-abcdef\n"
       "  |         ^\n"
       "invalid basic string\n",
       "TOML parse error at line 3, column 9\ninvalid basic string"},
      {"error\r\n 12 |  secret\r\n   | ^^^\r\nend", "error\nend"},
      {"123 not a bar\nkey | value\n|bare\n\t|tab", "123 not a bar\nkey | value"},
      {"12abc | x", "12abc | x"},
      {"first\n\nthird\n", "first\n\nthird"},
      {"\u3000 7 | quoted", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_for_log(c.text), c.logged) << c.text;
}

TEST(RedactedUrlTest, FormatsRedactedForm) {
  const std::vector<std::string> secrets = {"sk-abcdefgh"};
  const RedactedUrl url{"https://u:p@Example.com/v1/sk-abcdefgh?key=sk-abcdefgh", secrets};
  EXPECT_EQ(fmt::format("to {}", url), "to https://example.com/v1/[REDACTED]");
  vevodaz::testing::LogCapture logs;
  log::get("proxy")->info("upstream {}", url);
  EXPECT_EQ(logs.count("proxy", spdlog::level::info, "upstream https://example.com/v1/[REDACTED]"), 1);
}

}  // namespace
}  // namespace vevodaz
