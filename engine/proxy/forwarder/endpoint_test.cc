#include "engine/proxy/forwarder/endpoint.h"

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

bj::value json_value(std::string_view text) { return formats::json::parse(text).value(); }

std::optional<std::string> q(const char* text) { return std::string(text); }

TEST(StreamingRequest, ChecksBodyThenEndpointThenAccept) {
  struct Case {
    const char* endpoint;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool streaming;
  };
  const Case cases[] = {
      {"/v1/messages", R"({"stream":true})", {}, true},
      {"/v1/messages", R"({"stream":"true"})", {}, false},  // a text is not the boolean
      {"/v1/messages", R"({"stream":false})", {}, false},
      {"/v1beta/models/g:streamGenerateContent", "{}", {}, true},
      {"/v1beta/models/g:generateContent?alt=sse", "{}", {}, true},
      {"/v1/messages", "{}", {{"accept", "application/json, text/event-stream"}}, true},
      {"/v1/messages", "{}", {{"accept", "text/event-stream\x01"}}, false},  // unreadable value
      {"/v1/messages", "[]", {{"accept", "application/json"}}, false},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    for (const auto& [n, v] : c.headers) headers.append(n, v);
    EXPECT_EQ(is_streaming_request(c.endpoint, json_value(c.body), headers), c.streaming) << c.endpoint << " " << c.body;
  }
}

TEST(FullEndpoint, TrimsCutsQueryAndFoldsCase) {
  struct Case {
    const char* base;
    const char* endpoint;
    bool full;
  };
  const Case cases[] = {
      {"  https://h/V1/Chat/Completions/?x=1 ", "/chat/completions", true},
      {"https://h/v1/chat/completions#frag", "/chat/completions", true},
      {"https://h/v1/chat/completions//", "/chat/completions", true},
      {"https://h/v1", "/chat/completions", false},
      {"https://h/v1?next=/chat/completions", "/chat/completions", false},
      {"https://h/api/v1/messages", "/v1/messages", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base_url_is_full_endpoint(c.base, c.endpoint), c.full) << c.base;
}

TEST(QueryHelpers, AppendAndSplit) {
  EXPECT_EQ(append_query_to_full_url("https://h/x?a=1", q("b=2")), "https://h/x?a=1&b=2");
  EXPECT_EQ(append_query_to_full_url("https://h/x", q("b=2")), "https://h/x?b=2");
  EXPECT_EQ(append_query_to_full_url("https://h/x", q("")), "https://h/x");
  EXPECT_EQ(append_query_to_full_url("https://h/x", std::nullopt), "https://h/x");

  auto [path, query] = split_endpoint_and_query("/v1/messages?beta=true?x");
  EXPECT_EQ(path, "/v1/messages");
  EXPECT_EQ(query, std::optional<std::string_view>("beta=true?x"));
  EXPECT_EQ(split_endpoint_and_query("/v1/models").second, std::nullopt);
  EXPECT_EQ(split_endpoint_and_query("/v1/models?").second, std::optional<std::string_view>(""));

  EXPECT_EQ(build_copilot_unversioned_url("https://api.githubcopilot.com//", "//responses?x=1"),
            "https://api.githubcopilot.com/responses?x=1");
}

TEST(ClaudeTransformEndpoint, RewritesMessagesPathsOnly) {
  struct Case {
    const char* endpoint;
    const char* format;
    bool copilot;
    const char* body;
    EndpointRewrite expected;
  };
  const Case cases[] = {
      {"/v1/messages?beta=true", "openai_chat", false, "{}", {"/v1/chat/completions", std::nullopt}},
      {"/v1/messages?beta=true&foo=1", "openai_chat", false, "{}", {"/v1/chat/completions?foo=1", q("foo=1")}},
      {"/v1/messages?beta=true", "openai_chat", true, "{}", {"/chat/completions", std::nullopt}},
      {"/claude/v1/messages?&&foo=1&", "openai_responses", false, "{}", {"/v1/responses?foo=1", q("foo=1")}},
      {"/v1/messages", "something_else", false, "{}", {"/v1/chat/completions", std::nullopt}},
      // Any other path, query and all, whatever the format.
      {"/v1/models?beta=true", "openai_chat", false, "{}", {"/v1/models?beta=true", q("beta=true")}},
      {"/v1/models?", "gemini_native", false, "{}", {"/v1/models?", q("")}},
      {"/v1/models", "openai_responses", false, "{}", {"/v1/models", std::nullopt}},
      // Gemini: the model from the body, the client's "alt=" replaced, "alt=sse" last for a stream.
      {"/v1/messages?alt=json", "gemini_native", false, R"({"model":"models/gemini-2.5-pro","stream":true})",
       {"/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", q("alt=sse")}},
      {"/v1/messages?beta=true&key=k&alt=json", "gemini_native", false, R"({"model":"/models/g-1"})",
       {"/v1beta/models/g-1:generateContent?key=k", q("key=k")}},
      {"/v1/messages", "gemini_native", false, R"({"model":7})", {"/v1beta/models/unknown:generateContent", std::nullopt}},
      {"/v1/messages?beta=1", "gemini_native", false, R"({"model":"g","stream":"true"})",
       {"/v1beta/models/g:generateContent", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_claude_transform_endpoint(c.endpoint, c.format, c.copilot, json_value(c.body)), c.expected)
        << c.endpoint << " " << c.format;
  }
}

TEST(CodexEndpointRewrites, CopilotChatAndAnthropic) {
  EXPECT_EQ(rewrite_codex_endpoint_for_copilot("/responses/compact?a=1", "/v1/responses/"),
            (EndpointRewrite{"/v1/responses/compact?a=1", q("a=1")}));
  EXPECT_EQ(rewrite_codex_endpoint_for_copilot("/v1/responses/compact?a=1", "/responses"),
            (EndpointRewrite{"/responses/compact?a=1", q("a=1")}));
  EXPECT_EQ(rewrite_codex_endpoint_for_copilot("/responses/compact?a=1", "/chat/completions"),
            (EndpointRewrite{"/chat/completions?a=1", q("a=1")}));
  EXPECT_EQ(rewrite_codex_endpoint_for_copilot("/responses", "/v1/responses"),
            (EndpointRewrite{"/v1/responses", std::nullopt}));

  EXPECT_EQ(rewrite_codex_responses_endpoint_to_chat("/v1/responses?"), (EndpointRewrite{"/chat/completions", q("")}));
  EXPECT_EQ(rewrite_codex_responses_endpoint_to_chat("/anything?x=1"),
            (EndpointRewrite{"/chat/completions?x=1", q("x=1")}));
  EXPECT_EQ(rewrite_codex_responses_endpoint_to_anthropic("/responses"), (EndpointRewrite{"/v1/messages", std::nullopt}));
  // The empty query of a bare "?" is present but never appended.
  EXPECT_EQ(append_query_to_full_url("https://h/chat/completions",
                                     rewrite_codex_responses_endpoint_to_chat("/v1/responses?").query),
            "https://h/chat/completions");
}

TEST(CodexStandalone, ClassifiesExactPathsOnly) {
  EXPECT_EQ(CodexStandaloneEndpoint::from_effective_endpoint("/alpha/search?x=1"),
            std::optional<CodexStandaloneEndpoint>(CodexStandaloneEndpoint::AlphaSearch));
  EXPECT_EQ(CodexStandaloneEndpoint::from_effective_endpoint("/images/edits"),
            std::optional<CodexStandaloneEndpoint>(CodexStandaloneEndpoint::ImagesEdits));
  EXPECT_EQ(CodexStandaloneEndpoint::from_effective_endpoint("/images/generations"),
            std::optional<CodexStandaloneEndpoint>(CodexStandaloneEndpoint::ImagesGenerations));
  EXPECT_EQ(CodexStandaloneEndpoint::from_effective_endpoint("/Images/edits"), std::nullopt);
  EXPECT_EQ(CodexStandaloneEndpoint::from_effective_endpoint("/v1/images/edits"), std::nullopt);

  EXPECT_TRUE(CodexStandaloneEndpoint::base_url_is_source_endpoint(CodexStandaloneEndpoint::ImagesEdits,
                                                                   "https://h/v1/Chat/Completions"));
  EXPECT_FALSE(CodexStandaloneEndpoint::base_url_is_source_endpoint(CodexStandaloneEndpoint::AlphaSearch,
                                                                    "https://h/v1/chat/completions"));
}

TEST(CodexStandalone, FullUrlRewrite) {
  struct Case {
    const char* base;
    std::optional<std::string> query;
    CodexStandaloneEndpoint kind;
    std::expected<std::string, std::string> expected;  // URL, or the ConfigError's text
  };
  const Case cases[] = {
      {"https://h/v1/responses?api-version=2", q("n=2"), CodexStandaloneEndpoint::ImagesEdits,
       "https://h/v1/images/edits?api-version=2&n=2"},
      {" https://h/v1/responses/compact/#f ", std::nullopt, CodexStandaloneEndpoint::AlphaSearch,
       "https://h/v1/alpha/search"},
      {"https://h/v1/chat/completions", q("a=1"), CodexStandaloneEndpoint::ImagesGenerations,
       "https://h/v1/images/generations?a=1"},
      {"https://h/v1/images/edits?k=v", q(""), CodexStandaloneEndpoint::ImagesGenerations,
       "https://h/v1/images/generations?k=v"},
      {"not a url", std::nullopt, CodexStandaloneEndpoint::ImagesEdits,
       std::unexpected("Codex Images edits requires a valid full URL")},
      {"mailto:someone", std::nullopt, CodexStandaloneEndpoint::AlphaSearch,
       std::unexpected("Codex Alpha Search requires a valid full URL")},
      {"https://h/v1/chat/completions", std::nullopt, CodexStandaloneEndpoint::AlphaSearch,
       std::unexpected("Codex Alpha Search cannot derive /alpha/search from an opaque full URL; use a base URL or a "
                       "full URL ending in /responses")},
      {"https://h/v1/models", std::nullopt, CodexStandaloneEndpoint::ImagesEdits,
       std::unexpected("Codex Images edits cannot derive /images/edits from an opaque full URL; use a base URL or a "
                       "full URL ending in /responses, /chat/completions, /images/generations, or /images/edits")},
  };
  for (const auto& c : cases) {
    auto got = rewrite_codex_standalone_full_url(c.base, c.query, c.kind);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.base << " gave " << *got;
      EXPECT_EQ(got.error().kind(), ProxyError::Kind::ConfigError);
      EXPECT_EQ(got.error().text(), c.expected.error());
    }
  }
}

// The URL plan with recording callables in place of the adapter and the Gemini resolver.
struct PlanCase {
  const char* name;
  UrlPlanInput input;
  std::expected<std::pair<std::string, std::string>, std::string> expected;  // (endpoint, url) or error text
};

TEST(UrlPlan, TakesTheFirstCaseThatApplies) {
  auto adapter = [](std::string_view base, std::string_view endpoint) {
    return "adapter(" + std::string(base) + "," + std::string(endpoint) + ")";
  };
  auto gemini = [](std::string_view base, std::string_view endpoint, bool full) {
    return "gemini(" + std::string(base) + "," + std::string(endpoint) + "," + (full ? "full" : "base") + ")";
  };
  const bj::value body = json_value(R"({"model":"gemini-2.5-pro","stream":true})");
  auto in = [&](UrlPlanInput i) {
    i.body = &body;
    i.build_url = adapter;
    i.gemini_native_url = gemini;
    return i;
  };
  using R = std::pair<std::string, std::string>;
  const PlanCase cases[] = {
      {"codex copilot target",
       in({.endpoint = "/responses/compact?x=1", .base_url = "https://api.githubcopilot.com", .codex_tool = true,
           .copilot_target_path = "/responses", .codex_to_chat = true, .is_copilot = true}),
       R{"/responses/compact?x=1", "https://api.githubcopilot.com/responses/compact?x=1"}},
      {"codex to chat on a full chat URL",
       in({.endpoint = "/v1/responses?x=1", .base_url = "https://h/v1/chat/completions", .codex_tool = true,
           .codex_to_chat = true}),
       R{"/chat/completions?x=1", "https://h/v1/chat/completions?x=1"}},
      {"codex to chat on a base URL",
       in({.endpoint = "/v1/responses", .base_url = "https://h/v1", .codex_tool = true, .codex_to_chat = true}),
       R{"/chat/completions", "adapter(https://h/v1,/chat/completions)"}},
      {"codex to anthropic on a full messages URL",
       in({.endpoint = "/responses", .base_url = "https://h/api/v1/messages", .codex_tool = true,
           .codex_to_anthropic = true}),
       R{"/v1/messages", "https://h/api/v1/messages"}},
      {"claude to chat via the adapter",
       in({.endpoint = "/v1/messages?beta=true", .base_url = "https://h", .claude_adapter = true,
           .api_format = "openai_chat"}),
       R{"/v1/chat/completions", "adapter(https://h,/v1/chat/completions)"}},
      {"claude to copilot chat: unversioned",
       in({.endpoint = "/v1/messages?beta=true", .base_url = "https://api.githubcopilot.com/", .claude_adapter = true,
           .api_format = "openai_chat", .is_copilot = true}),
       R{"/chat/completions", "https://api.githubcopilot.com/chat/completions"}},
      {"claude anthropic passthrough keeps the query",
       in({.endpoint = "/v1/messages?beta=true", .base_url = "https://h", .claude_adapter = true,
           .api_format = "anthropic"}),
       R{"/v1/messages?beta=true", "adapter(https://h,/v1/messages?beta=true)"}},
      {"claude without a chosen format: the adapter decides",
       in({.endpoint = "/v1/messages?beta=true", .base_url = "https://h", .claude_adapter = true,
           .adapter_needs_transform = true}),
       R{"/v1/chat/completions", "adapter(https://h,/v1/chat/completions)"}},
      {"gemini native resolver",
       in({.endpoint = "/v1/messages", .base_url = "https://g", .claude_adapter = true, .api_format = "gemini_native",
           .full_url_mode = true}),
       R{"/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         "gemini(https://g,/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse,full)"}},
      {"full-URL mode appends the query",
       in({.endpoint = "/v1/messages?beta=true", .base_url = "https://h/custom?k=1", .claude_adapter = true,
           .api_format = "anthropic", .full_url_mode = true}),
       R{"/v1/messages?beta=true", "https://h/custom?k=1&beta=true"}},
      {"full-URL mode with a stand-alone endpoint",
       in({.endpoint = "/images/edits?n=2", .base_url = "https://h/v1/responses?api-version=2", .codex_tool = true,
           .full_url_mode = true}),
       R{"/images/edits?n=2", "https://h/v1/images/edits?api-version=2&n=2"}},
      {"stand-alone endpoint on a source base",
       in({.endpoint = "/images/generations", .base_url = "https://h/v1/chat/completions", .codex_tool = true}),
       R{"/images/generations", "https://h/v1/images/generations"}},
      {"alpha search on a chat base goes to the adapter",
       in({.endpoint = "/alpha/search", .base_url = "https://h/v1/chat/completions", .codex_tool = true}),
       R{"/alpha/search", "adapter(https://h/v1/chat/completions,/alpha/search)"}},
      {"alpha search in full-URL mode on a chat base",
       in({.endpoint = "/alpha/search", .base_url = "https://h/v1/chat/completions", .codex_tool = true,
           .full_url_mode = true}),
       std::unexpected("Codex Alpha Search cannot derive /alpha/search from an opaque full URL; use a base URL or a "
                       "full URL ending in /responses")},
      {"stand-alone paths are Codex's only",
       in({.endpoint = "/images/edits", .base_url = "https://h/v1/chat/completions", .full_url_mode = true}),
       R{"/images/edits", "https://h/v1/chat/completions"}},
      {"copilot passthrough of an unversioned path",
       in({.endpoint = "/chat/completions", .base_url = "https://api.githubcopilot.com", .is_copilot = true}),
       R{"/chat/completions", "https://api.githubcopilot.com/chat/completions"}},
  };
  for (const auto& c : cases) {
    auto got = plan_upstream_url(c.input);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->rewritten.endpoint, c.expected->first) << c.name;
      EXPECT_EQ(got->url, c.expected->second) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << got->url;
      EXPECT_EQ(got.error().kind(), ProxyError::Kind::ConfigError) << c.name;
      EXPECT_EQ(got.error().text(), c.expected.error()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
