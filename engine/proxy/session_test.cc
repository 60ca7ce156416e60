#include "engine/proxy/session.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::session {
namespace {

boost::json::value body(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

TEST(Session, ParsesTheSessionInsideAUserId) {
  struct Case {
    std::string_view user_id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"user_x_account_y_session_1234", "1234"},
      {R"(  {"session_id": "  s1  "} )", "s1"},
      {R"({"session_id": ""})", std::nullopt},
      {R"({"session_id": 5})", std::nullopt},
      {R"({not json)", std::nullopt},
      {"_session_", std::nullopt},
      {"no marker here", std::nullopt},
      {"a_session_b_session_c", "b_session_c"},
      {" x_session_ tail ", " tail "},  // the rest of the untrimmed text
  };
  for (const Case& c : cases) EXPECT_EQ(parse_session_from_user_id(c.user_id), c.expected) << c.user_id;
}

TEST(Session, ReadsMetadata) {
  struct Case {
    std::string_view body;
    std::optional<SessionId> expected;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"metadata": {"user_id": "u_session_42"}})", SessionId{"42", true, SessionIdSource::MetadataUserId}},
      // An empty JSON session in the user id gives none; the session id then serves, untrimmed.
      {R"({"metadata": {"user_id": "{\"session_id\":\"\"}", "session_id": " m1 "}})",
       SessionId{" m1 ", true, SessionIdSource::MetadataSessionId}},
      {R"({"metadata": {"session_id": ""}})", std::nullopt},
      {R"({"metadata": {"user_id": 7, "session_id": 8}})", std::nullopt},
      {R"({"metadata": "text"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_from_metadata(body(c.body)), c.expected) << c.body;
}

TEST(Session, AppliesEachToolsRules) {
  const std::string id36 = "0123456789abcdef0123456789abcdef0123";
  const std::string id20(20, 'a');
  const std::string id25(25, 'b');
  struct Case {
    const char* name;
    std::string_view app;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::optional<SessionId> expected;  // nullopt: generated
  };
  const Case cases[] = {
      {"claude header wins over metadata", "claude", {{"x-claude-code-session-id", "abc"}},
       R"({"metadata":{"user_id":"u_session_other"}})", SessionId{"abc", true, SessionIdSource::Header}},
      {"claude second header, unchanged", "claude-desktop", {{"claude-code-session-id", " spaced "}}, "{}",
       SessionId{" spaced ", true, SessionIdSource::Header}},
      {"claude header with a byte outside ASCII falls back to metadata", "claude",
       {{"x-claude-code-session-id", "caf\xC3\xA9"}}, R"({"metadata":{"user_id":"u_session_9"}})",
       SessionId{"9", true, SessionIdSource::MetadataUserId}},
      {"claude header with a control byte and no metadata is generated", "claude",
       {{"x-claude-code-session-id", "a\x01z"}}, "{}", std::nullopt},
      {"claude tab is allowed", "claude", {{"x-claude-code-session-id", "a\tb"}}, "{}",
       SessionId{"a\tb", true, SessionIdSource::Header}},
      {"codex 36-character header", "codex", {{"session_id", id36}}, "{}",
       SessionId{"codex_" + id36, true, SessionIdSource::Header}},
      {"codex 20 characters ignored, next header used", "codex", {{"session_id", id20}, {"x-session-id", id25}}, "{}",
       SessionId{"codex_" + id25, true, SessionIdSource::Header}},
      {"codex thread-id after three absent headers", "codex", {{"thread-id", id25}}, "{}",
       SessionId{"codex_" + id25, true, SessionIdSource::Header}},
      {"codex header trimmed before its length test", "codex", {{"session-id", "  " + id25 + "  "}}, "{}",
       SessionId{"codex_" + id25, true, SessionIdSource::Header}},
      {"codex non-ASCII header skipped", "codex", {{"session_id", id25 + "\xC3\xA9"}}, "{}", std::nullopt},
      {"codex metadata session of 11 bytes prefixed", "codex", {}, R"({"metadata":{"session_id":" 12345678901 "}})",
       SessionId{"codex_12345678901", true, SessionIdSource::MetadataSessionId}},
      {"codex metadata session of 10 bytes unprefixed", "codex", {}, R"({"metadata":{"session_id":"1234567890"}})",
       SessionId{"1234567890", true, SessionIdSource::MetadataSessionId}},
      {"grokbuild header", "grokbuild", {{"x-grok-session-id", id25}}, "{}",
       SessionId{"grokbuild_" + id25, true, SessionIdSource::Header}},
      {"grokbuild ignores codex headers", "grokbuild", {{"session_id", id25}}, "{}", std::nullopt},
      {"gemini ignores every header", "gemini", {{"x-claude-code-session-id", "abc"}, {"session_id", id36}}, "{}",
       std::nullopt},
      {"gemini reads metadata", "gemini", {}, R"({"metadata":{"session_id":"g"}})",
       SessionId{"g", true, SessionIdSource::MetadataSessionId}},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    for (const auto& [name, value] : c.headers) headers.append(name, value);
    const SessionId got = extract_session_id(headers, body(c.body), c.app);
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(is_uuid_v4(got.id)) << c.name << ": " << got.id;
      EXPECT_FALSE(got.client_provided) << c.name;
      EXPECT_EQ(got.source, SessionIdSource::Generated) << c.name;
    }
  }
}

TEST(Session, NamesSourcesByVariant) {
  EXPECT_EQ(source_name(SessionIdSource::MetadataUserId), "MetadataUserId");
  EXPECT_EQ(source_name(SessionIdSource::MetadataSessionId), "MetadataSessionId");
  EXPECT_EQ(source_name(SessionIdSource::Header), "Header");
  EXPECT_EQ(source_name(SessionIdSource::Generated), "Generated");
}

}  // namespace
}  // namespace vevodaz::proxy::session
