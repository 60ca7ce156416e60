#include "engine/proxy/forwarder/opencode.h"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/headers.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

bj::value json(std::string_view text) { return formats::json::parse(text).value(); }

std::string expected_fingerprint(std::string_view hashed_text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hashed_text.data()), hashed_text.size(), d);
  std::string out = "qrvl-";
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

TEST(OpenCodeUpstream, DomainAndSubdomains) {
  struct Case {
    std::optional<std::string_view> authority;
    bool opencode;
  };
  const Case cases[] = {
      {"opencode.ai", true},       {"api.opencode.ai:443", true}, {"OPENCODE.AI", true},
      {"[opencode.ai]:8080", true}, {"notopencode.ai", false},   {"opencode.ai.evil.com", false},
      {"", false},                 {":443", false},              {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_opencode_upstream(c.authority), c.opencode) << c.authority.value_or("<none>");
  // Through the authority of a real URL.
  EXPECT_TRUE(is_opencode_upstream(upstream_authority("https://Api.OpenCode.ai:8443/zen/v1/messages")));
  EXPECT_FALSE(is_opencode_upstream(upstream_authority("https://evil.example/?h=opencode.ai")));
}

TEST(NativeSessionHeader, FirstReadableNonBlankInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {{{"session_id", "b"}, {"x-claude-code-session-id", "  a  "}}, "a"},
      {{{"x-claude-code-session-id", "   "}, {"session-id", "b"}}, "b"},
      {{{"x-claude-code-session-id", "a\x01"}, {"x-session-id", "d"}}, "d"},
      {{{"x-claude-code-session-id", "caf\xc3\xa9"}}, std::nullopt},
      {{{"x-opencode-session", "o"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap map;
    for (const auto& [n, v] : c.headers) map.append(n, v);
    EXPECT_EQ(native_session_header(map), c.session);
  }
}

TEST(PickSession, FirstNonBlankTrimmed) {
  EXPECT_EQ(pick_opencode_session(" a ", "b", "c", "d"), std::optional<std::string>("a"));
  EXPECT_EQ(pick_opencode_session(std::nullopt, "  ", "c ", "d"), std::optional<std::string>("c"));
  EXPECT_EQ(pick_opencode_session(std::nullopt, std::nullopt, std::nullopt, " fallback "),
            std::optional<std::string>("fallback"));
  EXPECT_EQ(pick_opencode_session(std::nullopt, std::nullopt, std::nullopt, ""), std::nullopt);
}

TEST(ConversationFingerprint, SystemAndFirstUserMessage) {
  const char* base = R"({"system":[{"type":"text","text":"Be brief.\n"}],"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})";
  auto fp = conversation_fingerprint(json(base));
  ASSERT_TRUE(fp);
  // The compact text of "system" then of the first user message, control characters escaped.
  EXPECT_EQ(*fp, expected_fingerprint(R"([{"type":"text","text":"Be brief.\n"}]{"role":"user","content":"hi"})"));
  EXPECT_EQ(fp->size(), 37u);

  // Later turns do not change it; the first user message does.
  auto later = conversation_fingerprint(json(
      R"({"system":[{"type":"text","text":"Be brief.\n"}],"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"other"},{"role":"user","content":"more"}]})"));
  EXPECT_EQ(later, fp);
  auto changed = conversation_fingerprint(json(
      R"({"system":[{"type":"text","text":"Be brief.\n"}],"messages":[{"role":"user","content":"hj"}]})"));
  EXPECT_NE(changed, fp);

  // Only messages: the first user message, wherever it stands.
  EXPECT_EQ(conversation_fingerprint(json(R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"/é"}]})")),
            expected_fingerprint(R"({"role":"user","content":"/é"})"));
  // A null system still counts.
  EXPECT_EQ(conversation_fingerprint(json(R"({"system":null})")), expected_fingerprint("null"));
  // Neither: no fingerprint.
  EXPECT_EQ(conversation_fingerprint(json(R"({"messages":[{"role":"assistant","content":"a"}]})")), std::nullopt);
  EXPECT_EQ(conversation_fingerprint(json(R"({"messages":[]})")), std::nullopt);
  EXPECT_EQ(conversation_fingerprint(json("[1]")), std::nullopt);
}

TEST(OpenCodeSession, ALineFeedIsNotSent) {
  auto session = pick_opencode_session(std::nullopt, "id\nx", std::nullopt, "");
  ASSERT_TRUE(session);
  EXPECT_FALSE(is_valid_header_value(*session));
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
