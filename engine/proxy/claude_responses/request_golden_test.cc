// A Claude Code-shaped request through the request dispatcher to a Responses upstream: the body a
// key provider gets and the one a ChatGPT sign-in in fast mode gets, kept as golden files.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/claude.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::claude {
namespace {

namespace json = boost::json;

constexpr const char* kDir = "claude_responses/testdata/claude_responses/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Provider make_provider(std::string_view meta, std::string_view settings) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Responses";
  provider.settings_config = formats::json::parse(settings).value();
  provider.meta = ProviderMeta::from_json_text(meta).value();
  return provider;
}

TEST(ClaudeResponsesDispatch, GoldenBodies) {
  struct Case {
    const char* golden;
    const char* meta;
  };
  const Case cases[] = {
      {"claude_code.key_provider.json", R"({"apiFormat":"openai_responses"})"},
      {"claude_code.chatgpt_fast.json", R"({"providerType":"codex_oauth","codexFastMode":true})"},
  };
  const std::string request = read_file(std::string(kDir) + "claude_code.request.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const Provider provider =
        make_provider(c.meta, R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"sk-r"}})");
    ASSERT_EQ(get_claude_api_format(provider), "openai_responses");
    auto body = transform_claude_request_for_api_format(formats::json::parse(request).value(), provider,
                                                        "openai_responses", "sess-1", nullptr);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_GOLDEN_TEXT(formats::json::write_pretty(*body).value() + "\n", std::string(kDir) + c.golden);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::claude
