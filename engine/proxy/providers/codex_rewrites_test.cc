/*
 * Runs the request rewrites over tables of small JSON bodies. Each row is parsed afresh, passed to
 * one function, and checked twice: the return value must say what happened, and the body, written
 * back as compact text, must match exactly. The second check matters because the functions edit in
 * place, so a correct result could still hide an unwanted edit. Providers are built from settings
 * text, so the tests also pass through the lookups of the catalogue, the base URL and the embedded
 * config text.
 */
#include "engine/proxy/providers/codex_rewrites.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex {
namespace {

// A helper that returns a value cannot use ASSERT, which needs a void function. A bad literal is
// therefore recorded as a failure and the test carries on with a JSON null.
boost::json::value rewrite_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string rewrite_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// With no `meta` text the provider's meta is left as constructed, which the cache key cases rely
// on to reach the "auto" mode.
Provider rewrite_provider(std::string_view settings, std::string_view meta = "") {
  Provider p;
  p.id = "p";
  p.name = "Vendor";
  p.settings_config = rewrite_json(settings);
  if (!meta.empty()) {
    auto m = ProviderMeta::from_json_text(meta);
    EXPECT_TRUE(m.has_value()) << meta;
    if (m) p.meta = *m;
  }
  return p;
}

TEST(CodexRewritesTest, UpstreamModel) {
  // Of the three catalogue entries only the padded one can match; the blank one and the number
  // check that unusable entries are skipped. The top-level "cfg-model" is what an unlisted request
  // should be given.
  constexpr std::string_view kCatalog =
      R"({"model": "cfg-model", "modelCatalog": {"models": [{"model": " listed "}, {"model": "  "}, {"model": 3}]}})";
  struct Case {
    std::string name;
    Provider p;
    // Views are enough here because the rows point at string literals, which live as long as the
    // program.
    std::string_view body, expected_body;
    std::optional<std::string> result;
  };
  // "LISTED" shows that the catalogue match is case-sensitive. The missing model is appended after
  // "x", while a replaced one keeps its position. In the config text row the settings' own model
  // is blank, so the name comes from the embedded text instead.
  const std::vector<Case> cases = {
      {"catalogued model kept (trimmed in the result, not in the body)", rewrite_provider(kCatalog), R"({"model":" listed "})",
       R"({"model":" listed "})", "listed"},
      {"unlisted model replaced", rewrite_provider(kCatalog), R"({"model":"LISTED","x":1})", R"({"model":"cfg-model","x":1})",
       "cfg-model"},
      {"missing model added", rewrite_provider(kCatalog), R"({"x":1})", R"({"x":1,"model":"cfg-model"})", "cfg-model"},
      {"non-string model replaced", rewrite_provider(kCatalog), R"({"model":null})", R"({"model":"cfg-model"})", "cfg-model"},
      {"config text's model", rewrite_provider(R"({"model": " ", "config": "model = \"toml-model\""})"), R"({"model":"a"})",
       R"({"model":"toml-model"})", "toml-model"},
      {"no catalogue, no configured model", rewrite_provider(R"({})"), R"({"model":"a"})", R"({"model":"a"})", std::nullopt},
      {"not an object", rewrite_provider(kCatalog), R"([1])", R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    boost::json::value body = rewrite_json(c.body);
    // This call must come before the comparison of the body, which it edits.
    EXPECT_EQ(apply_codex_upstream_model(c.p, body), c.result) << c.name;
    EXPECT_EQ(rewrite_text(body), c.expected_body) << c.name;
  }
}

TEST(CodexRewritesTest, ChatUpstreamModelOnlyForChatProviders) {
  // One body serves both calls on purpose: the first must leave it at "a", and the second then
  // changes it to "m".
  boost::json::value body = rewrite_json(R"({"model":"a"})");
  EXPECT_EQ(apply_codex_chat_upstream_model(rewrite_provider(R"({"model": "m", "base_url": "https://x/v1"})"), body),
            std::nullopt);
  EXPECT_EQ(rewrite_text(body), R"({"model":"a"})");
  // The settings differ from those above only in the URL ending in /chat/completions, which is
  // what marks this provider as speaking Chat Completions.
  EXPECT_EQ(apply_codex_chat_upstream_model(rewrite_provider(R"({"model": "m", "base_url": "https://x/v1/chat/completions"})"), body),
            "m");
  EXPECT_EQ(rewrite_text(body), R"({"model":"m"})");
}

TEST(CodexRewritesTest, HostedWebSearch) {
  struct Case {
    std::string_view body, expected;
    bool changed;
  };
  // The first two rows differ in what survives. When both tools go, "tools" disappears and takes
  // the "auto" choice with it; when a function tool remains, "auto" stays. A choice naming
  // web_search goes even beside a remaining function tool, or with no tools at all. An array that
  // arrives empty is no change, and web_search_preview is a different type that must be left
  // alone.
  const Case cases[] = {
      {R"({"tools":[{"type":"web_search"},{"type":"web_search"}],"tool_choice":"auto","x":1})", R"({"x":1})", true},
      {R"({"tools":[{"type":"function","name":"f"},{"type":"web_search"}],"tool_choice":"auto"})",
       R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"auto"})", true},
      {R"({"tools":[{"type":"function"}],"tool_choice":{"type":"web_search"}})", R"({"tools":[{"type":"function"}]})",
       true},
      {R"({"tools":[],"tool_choice":"auto"})", R"({"tools":[],"tool_choice":"auto"})", false},
      {R"({"tools":[{"type":"web_search_preview"}],"tool_choice":"required"})",
       R"({"tools":[{"type":"web_search_preview"}],"tool_choice":"required"})", false},
      {R"({"tool_choice":{"type":"web_search"}})", R"({})", true},
      {R"("text")", R"("text")", false},
  };
  for (const Case& c : cases) {
    boost::json::value body = rewrite_json(c.body);
    // The body text doubles as the name of the row in a failure message, since these rows have no
    // name of their own.
    EXPECT_EQ(strip_codex_hosted_web_search(body), c.changed) << c.body;
    EXPECT_EQ(rewrite_text(body), c.expected) << c.body;
  }
}

TEST(CodexRewritesTest, OpenAiOnlyFields) {
  struct Case {
    std::string_view body, expected;
    bool changed;
  };
  // The rows come in pairs around each rule. An "include" emptied by the removal goes, but one
  // that arrived empty stays and counts as unchanged; "stream_options" behaves the same way. A
  // reasoning item keeps the "encrypted_content" that a function call loses, and
  // "encrypted_function_args" goes from a function call but stays on a custom tool call. Items
  // without a type, plain strings in the list and an "input" that is itself a string pass through
  // untouched.
  const Case cases[] = {
      {R"({"include":["output.encrypted_content","reasoning.encrypted_content"]})",
       R"({"include":["reasoning.encrypted_content"]})", true},
      {R"({"include":["output.encrypted_content"],"model":"m"})", R"({"model":"m"})", true},
      {R"({"include":[]})", R"({"include":[]})", false},
      {R"({"stream_options":{"include_usage":true,"reasoning_summary_delivery":"x"}})",
       R"({"stream_options":{"include_usage":true}})", true},
      {R"({"stream_options":{"reasoning_summary_delivery":"x"},"a":1})", R"({"a":1})", true},
      {R"({"stream_options":{}})", R"({"stream_options":{}})", false},
      {R"({"access_programs":[],"a":1})", R"({"a":1})", true},
      {R"({"input":[{"type":"configuration_update"},{"type":"message","encrypted_content":"e","internal_chat_message_metadata_passthrough":{}}]})",
       R"({"input":[{"type":"message"}]})", true},
      {R"({"input":[{"type":"reasoning","encrypted_content":"keep"},{"type":"function_call","encrypted_content":"e","encrypted_function_args":"a","call_id":"c"}]})",
       R"({"input":[{"type":"reasoning","encrypted_content":"keep"},{"type":"function_call","call_id":"c"}]})", true},
      {R"({"input":[{"type":"custom_tool_call","encrypted_content":"e","encrypted_function_args":"kept"}]})",
       R"({"input":[{"type":"custom_tool_call","encrypted_function_args":"kept"}]})", true},
      {R"({"input":[{"encrypted_content":"no type"},"text"]})", R"({"input":[{"encrypted_content":"no type"},"text"]})",
       false},
      {R"({"model":"m","input":"hello"})", R"({"model":"m","input":"hello"})", false},
  };
  for (const Case& c : cases) {
    boost::json::value body = rewrite_json(c.body);
    // The flag is compared as well as the text, so an edit reported as no change would fail.
    EXPECT_EQ(strip_codex_openai_only_request_fields(body), c.changed) << c.body;
    EXPECT_EQ(rewrite_text(body), c.expected) << c.body;
  }
}

TEST(CodexRewritesTest, PromptCacheKey) {
  using Key = std::optional<std::string>;
  struct Case {
    std::string name;
    Provider p;
    Key preferred, fallback;
    // The key expected in the body, or none when the call must refuse to write.
    std::optional<std::string> written;
  };
  // The first rows probe the path rule on the Kimi host: "/coding/v1" and "/coding/" qualify,
  // "/v1" and "/codingx" do not. The OpenAI host qualifies on any path and in any letter case, but
  // not as part of another URL's path or without a scheme. The remaining rows set the mode:
  // "enabled" writes for an arbitrary host but still needs a key that is not blank, and "disabled"
  // refuses even on a host that qualifies.
  const std::vector<Case> cases = {
      {"auto: Kimi coding path", rewrite_provider(R"({"base_url": "https://api.kimi.com/coding/v1"})"), "k", "s", "k"},
      {"auto: Kimi coding root with slash", rewrite_provider(R"({"base_url": "https://api.kimi.com/coding/"})"), "k", {}, "k"},
      {"auto: Kimi other path", rewrite_provider(R"({"base_url": "https://api.kimi.com/v1"})"), "k", {}, std::nullopt},
      {"auto: Kimi lookalike path", rewrite_provider(R"({"base_url": "https://api.kimi.com/codingx"})"), "k", {}, std::nullopt},
      {"auto: OpenAI any path", rewrite_provider(R"({"base_url": "https://API.openai.com/anything"})"), " k ", {}, "k"},
      {"auto: OpenAI under another host", rewrite_provider(R"({"base_url": "https://proxy.example/api.openai.com"})"), "k", {},
       std::nullopt},
      {"auto: config text base URL",
       rewrite_provider(R"({"config": "model_provider = \"o\"\n[model_providers.o]\nbase_url = \"https://api.openai.com/v1\"\n"})"),
       "k", {}, "k"},
      {"auto: no base URL", rewrite_provider(R"({})"), "k", {}, std::nullopt},
      {"auto: not a URL", rewrite_provider(R"({"base_url": "api.openai.com"})"), "k", {}, std::nullopt},
      {"disabled", rewrite_provider(R"({"base_url": "https://api.openai.com"})", R"({"promptCacheRouting": "disabled"})"), "k",
       {}, std::nullopt},
      {"enabled anywhere, blank preferred", rewrite_provider(R"({"base_url": "https://gw.example"})", R"({"promptCacheRouting": "enabled"})"),
       "  ", " s ", "s"},
      {"enabled, no keys", rewrite_provider(R"({})", R"({"promptCacheRouting": "enabled"})"), {}, {}, std::nullopt},
      {"unknown mode acts as auto", rewrite_provider(R"({"base_url": "https://gw.example"})", R"({"promptCacheRouting": "yes"})"),
       "k", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The body starts with a key of its own, so a write shows up as "old" being replaced and a
    // refusal as "old" surviving.
    boost::json::value body = rewrite_json(R"({"model":"m","prompt_cache_key":"old"})");
    const bool wrote = inject_codex_chat_prompt_cache_key(c.p, body, c.preferred, c.fallback);
    EXPECT_EQ(wrote, c.written.has_value()) << c.name;
    // The expected text is joined by hand without JSON escaping, so the keys in the table must not
    // contain quotes or backslashes.
    EXPECT_EQ(rewrite_text(body), c.written ? R"({"model":"m","prompt_cache_key":")" + *c.written + R"("})"
                                       : std::string(R"({"model":"m","prompt_cache_key":"old"})"))
        << c.name;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex
