/*
 * Feeds tables of inputs to the link value routines and compares the outcomes as text, mostly with
 * successes and refusals in the same column. Error messages are compared in full, Chinese parts
 * included, except for the TOML parser's own wording. The configuration test encodes its readable
 * inputs first, so its rows exercise the steps behind Base64. The last test covers the API format
 * names, the word each tool uses for them, and which apps accept which format.
 */
#include "engine/deeplink/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/deeplink/api_format.h"
#include "engine/deeplink/link_test_support.h"

namespace vevodaz::deeplink {
namespace {

using testing::b64;
using testing::json_text;
using testing::outcome;

// The fixed tail of each Base64 refusal; failing rows put the field name and the decoder's
// complaint in front of it.
constexpr std::string_view kHint =
    "。请确认链接参数已用 Base64 编码并经过 URL 转义（尤其是将 '+' 编码为 %2B，或使用 URL-safe Base64）。";

TEST(DecodeBase64ParamTest, RepairsWhatLinksDoToBase64) {
  struct Case {
    std::string value;
    std::string expected;  // the bytes, or the display text of the error
  };
  // An empty value and one made only of line breaks never reach a decoder, hence the generic
  // "未知错误". In "-_8" the bare text fails the first three decoders and passes the fourth, URL-safe
  // without padding, before the form with an added "=" is tried.
  const std::vector<Case> cases = {
      {"eyJhIjoxfQ==", R"({"a":1})"},
      {"eyJhIjoxfQ", R"({"a":1})"},                // padding missing
      {" /8=", "\xFB\xFF"},                         // "+" arrived as a space
      {"-_8", "\xFB\xFF"},                          // URL-safe, unpadded
      {"-_8=", "\xFB\xFF"},                         // URL-safe, padded
      {"\r\neyJhIjoxfQ==\n", R"({"a":1})"},         // line breaks at the ends go
      {"", "无效输入: config 参数 Base64 解码失败：未知错误" + std::string(kHint)},
      {"\r\n\n", "无效输入: config 参数 Base64 解码失败：未知错误" + std::string(kHint)},
      {"!!!!", "无效输入: config 参数 Base64 解码失败：invalid symbol '!' at offset 0" + std::string(kHint)},
      // Inner white space other than spaces is not repaired, and line breaks stay when inside.
      {"eyJh\nIjoxfQ==", "无效输入: config 参数 Base64 解码失败：invalid symbol byte 10 at offset 4" + std::string(kHint)},
      // A spare bit set in the last symbol fails every decoder.
      {"aGl=", "无效输入: config 参数 Base64 解码失败：invalid padding" + std::string(kHint)},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_param("config", c.value);
    // Decoded bytes are compared raw, so the expected text may hold bytes that are not UTF-8, such
    // as FB FF.
    EXPECT_EQ(got ? *got : got.error().to_string(), c.expected) << c.value;
  }
}

TEST(InferHomepageTest, KeepsOnlyTheHostWithoutApiPrefix) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> homepage;
  };
  // Port, path, query and the http scheme vanish from the first row, and an upper-case host comes
  // back in lower case. The last three rows give none by different routes: "not a url" does not
  // parse, while the other two parse without a usable host.
  const std::vector<Case> cases = {
      {"http://api-eu.example.com:8443/v1?x=1", "https://eu.example.com"},
      {"https://api.example.com/v1", "https://example.com"},
      {"https://API.Example.com", "https://example.com"},
      {"https://api/v1", "https://api"},
      {"https://apis.example.com", "https://apis.example.com"},
      {"http://[::1]:8080/", "https://[::1]"},
      {"not a url", {}},
      {"mailto:x@example.com", {}},
      {"foo:///x", {}},
  };
  // Comparing the optionals themselves keeps "none" apart from an empty homepage.
  for (const auto& c : cases) EXPECT_EQ(infer_homepage_from_endpoint(c.endpoint), c.homepage) << c.endpoint;
}

TEST(PrimaryEndpointTest, FirstPieceTrimmed) {
  struct Case {
    std::optional<std::string> endpoint;
    std::string primary;
  };
  // An absent endpoint and one that starts with a comma both give an empty string; the second
  // address is not used as a substitute. The last row wraps the URL in U+3000, the ideographic
  // space, which an ASCII-only trim would leave in place.
  const std::vector<Case> cases = {
      {{}, ""},
      {" https://a.example/v1 , https://b.example ", "https://a.example/v1"},
      {",https://b.example", ""},
      {"https://a.example", "https://a.example"},
      {"\xE3\x80\x80https://a.example\xE3\x80\x80", "https://a.example"},  // Unicode white space
  };
  for (const auto& c : cases) {
    DeepLinkImportRequest r;
    r.endpoint = c.endpoint;
    EXPECT_EQ(get_primary_endpoint(r), c.primary);
  }
}

TEST(ValidateUrlTest, HttpAndHttpsOfAnyShape) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // Credentials, port, query and fragment do not matter to the check. "example.com" lacks a scheme
  // and so fails as a relative URL in the parser, before the scheme comparison that refuses "ftp".
  const std::vector<Case> cases = {
      {"https://u:p@example.com:1/x?y#z", "ok"},
      {"http://10.0.0.1", "ok"},
      {"HTTP://example.com", "ok"},
      {"ftp://example.com", "无效输入: Invalid URL scheme for 'endpoint[0]': must be http or https, got 'ftp'"},
      {"example.com", "无效输入: Invalid URL for 'endpoint[0]': relative URL without a base"},
      {"https://exa mple.com", "无效输入: Invalid URL for 'endpoint[0]': invalid domain character"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_url(c.url, "endpoint[0]")), c.expected) << c.url;
}

TEST(DecodeLinkConfigTest, JsonTomlAndTheirFaults) {
  struct Case {
    // Written in plain text so that the rows stay readable; an absent value leaves the request
    // without a config.
    std::optional<std::string> config;  // Base64 is applied here
    std::optional<std::string> format;
    std::optional<std::string> config_url;
    std::string expected;  // compact JSON, "none", or the display text
  };
  // The second row shows that an empty `config_url` still counts as given, the third that an
  // inline config takes precedence over it. JSON members keep their order, "b" before "a", but the
  // TOML row reads K, n, d and yields K, d, n, with the date as a string. In the trailing comma
  // row, column 8 is the closing brace.
  const std::vector<Case> cases = {
      {{}, {}, {}, "none"},
      {{}, {}, "", "无效输入: Remote config URL is not yet supported. Use inline config instead."},
      {R"({"env":{"K":"v"}})", {}, "https://x.example", R"({"env":{"K":"v"}})"},
      {R"({"b":1,"a":[true,null]})", "json", {}, R"({"b":1,"a":[true,null]})"},
      {"[env]\nK = \"v\"\nn = 1.5\nd = 1979-05-27\n", "toml", {}, R"({"env":{"K":"v","d":"1979-05-27","n":1.5}})"},
      {"x = nan\n", "toml", {}, "Failed to convert TOML to JSON: 'x' is nan, which JSON cannot hold"},
      {"x = \n", "toml", {}, "无效输入: Invalid TOML config: "},
      {"{\"a\":1,}", {}, {}, "无效输入: Invalid JSON config: trailing comma at line 1 column 8"},
      {"{}", "TOML", {}, "无效输入: Unsupported config format: TOML"},
      {"{}", " json", {}, "无效输入: Unsupported config format:  json"},
      {"\xFF{}", {}, {}, "无效输入: Invalid UTF-8 in config: invalid UTF-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    DeepLinkImportRequest r;
    if (c.config) r.config = b64(*c.config);
    r.config_format = c.format;
    r.config_url = c.config_url;
    auto got = decode_link_config(r);
    // Three outcomes fold into one text: the error, the JSON of a present value, or "none" for a
    // request that succeeds without a configuration. The outer dereference opens the Result, the
    // inner one the optional.
    std::string shown = !got ? got.error().to_string() : *got ? json_text(**got) : "none";
    // An expected text that ends right after this colon is only a prefix, because what follows is
    // the TOML parser's wording.
    if (c.expected.ends_with("Invalid TOML config: ")) {
      EXPECT_TRUE(shown.starts_with(c.expected)) << shown;
    } else {
      EXPECT_EQ(shown, c.expected);
    }
  }
}

TEST(ApiFormatTest, NamesAndToolVocabularies) {
  // Surrounding blanks are dropped before the name is looked up.
  EXPECT_EQ(ApiFormat::parse(" openai_responses ")->name(), "openai_responses");
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kOpenaiChat, AppType::OpenCode), "@ai-sdk/openai-compatible");
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kOpenaiResponses, AppType::Hermes), "codex_responses");
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kOpenaiChat, AppType::Copilot), "completions");
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kGeminiNative, AppType::Kimi), "google-genai");
  // None means that the tool has no word for the format, as with Gemini for Codex and Anthropic
  // for WorkBuddy.
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kGeminiNative, AppType::Codex), std::nullopt);
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kAnthropic, AppType::WorkBuddy), std::nullopt);
  EXPECT_EQ(ApiFormat::native_value(ApiFormat::kGeminiNative, AppType::Agy), "gemini_native");

  struct Case {
    std::string app;
    std::string format;
    std::string expected;
  };
  // Messages quote the trimmed format, as the workbuddy row shows. Names are case-sensitive, so
  // "OpenAI_Chat" is unknown, and an unknown app is refused even with a valid format.
  const std::vector<Case> cases = {
      {"codex", " openai_chat ", "ok"},
      {"gemini", "anthropic", "无效输入: apiFormat 'anthropic' is not supported for app 'gemini'"},
      {"workbuddy", " openai_responses", "无效输入: apiFormat 'openai_responses' is not supported for app 'workbuddy'"},
      {"codex", "OpenAI_Chat",
       "无效输入: Unsupported apiFormat 'OpenAI_Chat'; use one of: anthropic, openai_chat, openai_responses, "
       "gemini_native"},
      {"nope", "anthropic", "无效输入: Invalid app type: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_api_format(c.app, c.format)), c.expected) << c.app;
}

}  // namespace
}  // namespace vevodaz::deeplink
