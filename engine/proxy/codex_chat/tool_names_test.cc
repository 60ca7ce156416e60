#include "engine/proxy/codex_chat/tool_names.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// Expected digests are the first 8 bytes of SHA-256 of the quoted texts, worked out apart from this
// code.
TEST(FlattenNamespaceToolName, JoinsOrShortensAtCharacterBoundaries) {
  struct Case {
    std::string namespace_name, name, expected;
  };
  std::string e_acute;
  for (int i = 0; i < 30; ++i) e_acute += "\xC3\xA9";
  std::string e_acute_22;
  for (int i = 0; i < 22; ++i) e_acute_22 += "\xC3\xA9";
  const Case cases[] = {
      {"github", "search_issues", "github__search_issues"},
      {"ns", "", "ns__"},
      // 64 bytes exactly: kept.
      {std::string(30, 'n'), std::string(32, 'c'), std::string(30, 'n') + "__" + std::string(32, 'c')},
      // 78 bytes: the first 46 bytes, "__", digest of the whole joined text.
      {"analytics_workspace_service", "export_quarterly_revenue_report_csv_all_regions_x",
       "analytics_workspace_service__export_quarterly___0f51714cdf873d90"},
      // 67 bytes of "a" and two-byte characters: byte 46 falls inside a character, so 45 are kept.
      {"a" + e_acute, "tool", "a" + e_acute_22 + "__2efee41e7e78b337"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.namespace_name + "/" + c.name);
    const std::string flattened = flatten_namespace_tool_name(c.namespace_name, c.name);
    EXPECT_EQ(flattened, c.expected);
    EXPECT_LE(flattened.size(), kMaxChatToolNameBytes);
  }
}

TEST(DisambiguatedChatToolName, ReadablePrefixDigestOfIdentityAndOrdinal) {
  struct Case {
    std::optional<std::string_view> namespace_name;
    std::string name;
    std::uint64_t ordinal;
    std::string expected;
  };
  const std::string n30(30, 'n'), c30(30, 'c');
  const Case cases[] = {
      {"a", "b", 0, "a__b__5a4c05f2245e4567"},  // digest of "1:a:b"
      {"a", "b", 2, "a__b__5a4c05f2245e4567_2"},
      // 70 bytes without a namespace: 46 characters, "." and " " written "_"; digest of "none::<name>".
      {std::nullopt, "my.tool name-" + std::string(57, 'v'),
       0, "my_tool_name-" + std::string(33, 'v') + "__c1025868abc36047"},
      // The suffix grows with the ordinal, so the readable part shrinks: 46, then 44 characters.
      {n30, c30, 0, n30 + "__" + std::string(14, 'c') + "__7a8ec1d3b3c08eec"},
      {n30, c30, 1, n30 + "__" + std::string(12, 'c') + "__7a8ec1d3b3c08eec_1"},
      // A non-ASCII character is one "_", not one per byte.
      {std::nullopt, "\xC3\xA9.x", 0, "__x__845c11172e16f98f"},
      // A namespace called "none" keeps its own identity ("4:none:x", not "none::x").
      {"none", "x", 0, "none__x__c9d3c6a5a46d19bc"},
      {std::nullopt, "x", 0, "x__bd33c3cf0d4b6544"},
      {std::nullopt, "", 0, "t__573b789cbdcc0102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = disambiguated_chat_tool_name(c.namespace_name, c.name, c.ordinal);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), kMaxChatToolNameBytes);
  }
}

TEST(ResponsesToolName, FunctionNameFirstTrimmedNonEmpty) {
  struct Case {
    const char* tool;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"name":" get_weather\u3000"})", "get_weather"},
      {R"({"name":"outer","function":{"name":" inner "}})", "inner"},
      // "function" has a name that is not a string: the outer name is not consulted.
      {R"({"name":"outer","function":{"name":7}})", std::nullopt},
      {R"({"name":"outer","function":{"description":"d"}})", "outer"},
      {R"({"name":"outer","function":"text"})", "outer"},
      {R"({"name":"  "})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"("apply_patch")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(responses_tool_name(formats::json::parse(c.tool).value()), c.expected);
  }
  EXPECT_EQ(normalize_tool_namespace(" ns\t"), "ns");
  EXPECT_EQ(normalize_tool_namespace(" "), std::nullopt);
  EXPECT_EQ(normalize_tool_namespace(std::nullopt), std::nullopt);
}

TEST(Sha256Digest, KnownVector) {
  EXPECT_EQ(json_canonical::short_digest_hex(json_canonical::sha256_digest("abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(json_canonical::short_digest_hex(json_canonical::sha256_digest("")), "e3b0c44298fc1c14");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
