#include "engine/proxy/claude_responses/reasoning_bridge.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"

namespace vevodaz::proxy::providers::reasoning_bridge {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

std::string signature_of(std::string_view json_text) {
  return std::string(kSignaturePrefix) + formats::text::base64_encode(json_text, Base64Alphabet::kUrlSafe, false);
}

// Decoding an encoding gives the sanitised item, members in the bridge's order, whatever order and
// extra members the item had; the signature is URL-safe Base64 without padding.
TEST(ReasoningBridge, RoundTripGivesTheSanitisedItem) {
  const json::value item = parse(
      R"({"encrypted_content":"gAAAA+/==","status":"completed","summary":[{"type":"summary_text","text":"é 模型?"}],)"
      R"("id":null,"content":[{"type":"reasoning_text","text":"x"}],"type":"reasoning"})");
  const auto signature = encode_openai_reasoning_item(item);
  ASSERT_TRUE(signature.has_value());
  ASSERT_TRUE(signature->starts_with(kSignaturePrefix));
  EXPECT_EQ(signature->find_first_of("+/=", kSignaturePrefix.size()), std::string::npos);

  const auto back = decode_openai_reasoning_item(*signature);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(compact(*back),
            R"({"type":"reasoning","id":null,"summary":[{"type":"summary_text","text":"é 模型?"}],"encrypted_content":"gAAAA+/=="})");
  // A non-array summary is kept as it is.
  const auto odd = decode_openai_reasoning_item(*encode_openai_reasoning_item(parse(R"({"type":"reasoning","summary":"s"})")));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(compact(*odd), R"({"type":"reasoning","summary":"s"})");
}

TEST(ReasoningBridge, DecodingRefusesAnythingButAStrictBridgeSignature) {
  const std::string good_json = R"({"type":"reasoning","id":"rs_1"})";
  const std::string good = signature_of(good_json);
  ASSERT_TRUE(decode_openai_reasoning_item(good).has_value());
  // A payload whose standard Base64 holds "+" and "/" and needs padding: {"type":"reasoning","x":"~~~?"}.
  const std::string awkward_json = R"({"type":"reasoning","x":"~~~?"})";
  const std::string standard = formats::text::base64_encode(awkward_json, Base64Alphabet::kStandard, true);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  ASSERT_TRUE(decode_openai_reasoning_item(signature_of(awkward_json)).has_value());

  const std::string cases[] = {
      "",
      std::string(kSignaturePrefix),                                          // no JSON at all
      "EqQBCkYIBxgCKkDh3zRnN2pTHqL",                                          // a genuine Anthropic signature
      " " + good,                                                             // leading white space
      "VEVODAZ-openai-reasoning-v1:" + good.substr(kSignaturePrefix.size()),  // prefix in other case
      "vevodaz-openai-reasoning-v2:" + good.substr(kSignaturePrefix.size()),
      std::string(kSignaturePrefix) + standard,                              // standard alphabet, padded
      good + "=",                                                             // padding
      good + "A",                                                             // stray symbol, bad length
      good.substr(0, good.size() - 1) + "_",                                  // last symbol with spare bits set
      signature_of(R"({"type":"reasoning"} x)"),                              // text after the value
      signature_of(R"({"type":"reasoning",})"),                               // bad JSON
      signature_of(R"({"type":"message"})"),
      signature_of(R"({"type":["reasoning"]})"),
      signature_of(R"(["reasoning"])"),
      signature_of(R"("reasoning")"),
  };
  for (const std::string& signature : cases) {
    EXPECT_FALSE(decode_openai_reasoning_item(signature).has_value()) << signature;
  }
  // White space around the one JSON value is allowed.
  EXPECT_TRUE(decode_openai_reasoning_item(signature_of(" {\"type\":\"reasoning\"}\n")).has_value());
}

TEST(ReasoningBridge, ThinkingBlocksFromReasoningItems) {
  struct Case {
    const char* item;
    const char* thinking;  // null: no block
    bool signed_block;
  };
  const Case cases[] = {
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"reasoning_text","text":"b"},)"
       R"({"type":"other","text":"c"},{"type":"summary_text","text":7}],"encrypted_content":"E"})",
       "ab", true},
      // Encrypted content with no summary: an empty thinking text, still signed.
      {R"({"type":"reasoning","encrypted_content":"E"})", "", true},
      {R"({"type":"reasoning","summary":[],"encrypted_content":"E"})", "", true},
      // Summary without (usable) encrypted content: an unsigned block.
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":""})", "s", false},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":5})", "s", false},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})", "s", false},
      // "content" is not read.
      {R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"c"}]})", nullptr, false},
      {R"({"type":"reasoning"})", nullptr, false},
      {R"({"type":"message","encrypted_content":"E","summary":[{"type":"summary_text","text":"s"}]})", nullptr, false},
      {R"("reasoning")", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const json::value item = parse(c.item);
    const auto block = anthropic_block_from_openai_reasoning_item(item);
    if (c.thinking == nullptr) {
      EXPECT_FALSE(block.has_value());
      continue;
    }
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->at("type"), "thinking");
    EXPECT_EQ(block->at("thinking"), c.thinking);
    EXPECT_EQ(block->contains("signature"), c.signed_block);
    // A signed block gives the sanitised item back; an unsigned one gives nothing.
    const auto back = openai_reasoning_item_from_anthropic_block(json::value(*block));
    EXPECT_EQ(back.has_value(), c.signed_block);
    if (back) EXPECT_EQ(*back, sanitize_reasoning_item(item));
  }
}

TEST(ReasoningBridge, ItemsFromAnthropicBlocks) {
  const std::string signature = *encode_openai_reasoning_item(parse(R"({"type":"reasoning","encrypted_content":"E"})"));
  const std::string expected = R"({"type":"reasoning","encrypted_content":"E"})";
  struct Case {
    std::string block;
    bool gives_item;
  };
  const Case cases[] = {
      {R"({"type":"thinking","thinking":"t","signature":")" + signature + R"("})", true},
      {R"({"type":"redacted_thinking","data":")" + signature + R"("})", true},
      // Each block type reads its own member only.
      {R"({"type":"thinking","data":")" + signature + R"("})", false},
      {R"({"type":"redacted_thinking","signature":")" + signature + R"("})", false},
      {R"({"type":"text","signature":")" + signature + R"("})", false},
      {R"({"type":"thinking","signature":["x"]})", false},
      {R"({"type":"thinking","signature":"EqQBCkYIBxgCKkDh"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto item = openai_reasoning_item_from_anthropic_block(parse(c.block));
    ASSERT_EQ(item.has_value(), c.gives_item);
    if (item) EXPECT_EQ(compact(*item), expected);
  }
  EXPECT_EQ(compact(sanitize_reasoning_item(parse("[1]"))), "{}");
  EXPECT_FALSE(encode_openai_reasoning_item(parse(R"({"type":"message"})")).has_value());
}

}  // namespace
}  // namespace vevodaz::proxy::providers::reasoning_bridge
