#include "engine/proxy/rectifiers/opaque_state_rectifier.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/codex_native/compaction.h"

namespace vevodaz::proxy::opaque_state_rectifier {
namespace {

namespace json = boost::json;
using forwarder::OpaqueStateRejection;

const json::value kNoBody;

TEST(OpaqueStateRectifier, DetectsRefusalsOfForeignState) {
  const json::value with_compaction = json::parse(
      R"({"input":[{"type":"compaction","encrypted_content":"gAAAA-upstream-own"},{"type":"message","content":"x"}]})");
  const json::value with_reasoning = json::parse(R"({"input":[{"type":"reasoning","content":[{"type":"t"}]}]})");
  struct Case {
    const char* name;
    ProxyError error;
    const json::value& body;
    bool non_official;
    std::optional<OpaqueStateRejection> expected;
  };
  const OpaqueStateRejection strip{true, false, false};
  const OpaqueStateRejection strip_and_compaction{true, true, false};
  const std::vector<Case> cases = {
      {"invalid_encrypted_content", ProxyError::upstream(400, R"({"error":{"code":"invalid_encrypted_content"}})"),
       kNoBody, false, strip},
      {"same body as 500", ProxyError::upstream(500, R"({"error":{"code":"invalid_encrypted_content"}})"), kNoBody,
       false, std::nullopt},
      {"502 sentence with white space",
       ProxyError::upstream(502, "  Encrypted function output content could not be decrypted or decoded.\n"), kNoBody,
       false, strip},
      {"not persisted, official", ProxyError::upstream(404, R"({"error":{"message":"Item 'rs_1' not found. Items are not persisted when `store` is false."}})"),
       kNoBody, false, strip},
      {"not persisted, non-official", ProxyError::upstream(404, R"({"error":{"message":"Item not found. Items are not persisted when store is false."}})"),
       kNoBody, true, strip_and_compaction},
      {"compaction named", ProxyError::upstream(400, R"({"code":"invalid-argument","error":"Could not decode the compaction blob"})"),
       kNoBody, false, strip_and_compaction},
      {"different resource", ProxyError::upstream(400, R"({"message":"Item was created under a different resource"})"),
       kNoBody, false, OpaqueStateRejection{true, false, true}},
      {"issued to another caller", ProxyError::upstream(400, R"({"detail":"reasoning was not issued to this caller"})"),
       kNoBody, false, strip},
      {"array too long with reasoning content",
       ProxyError::upstream(400, R"({"error":{"message":"Invalid 'input[0].content': array too long. Expected an array with maximum length 0"}})"),
       with_reasoning, false, strip},
      {"array too long without it",
       ProxyError::upstream(400, R"({"error":{"message":"Invalid 'input[0].content': array too long. Expected an array with maximum length 0"}})"),
       kNoBody, false, std::nullopt},
      {"foreign compaction item, non-official 422", ProxyError::upstream(422, R"({"error":"nope"})"), with_compaction,
       true, OpaqueStateRejection{false, true, false}},
      {"foreign compaction item, official", ProxyError::upstream(422, R"({"error":"nope"})"), with_compaction, false,
       std::nullopt},
      {"not an upstream error", ProxyError::timeout("invalid_encrypted_content"), kNoBody, true, std::nullopt},
      {"case matters", ProxyError::upstream(400, R"({"error":{"code":"INVALID_ENCRYPTED_CONTENT"}})"), kNoBody, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_opaque_state_rejection(c.error, {}, c.body, c.non_official), c.expected);
  }
  database::RectifierConfig off;
  off.enabled = false;
  EXPECT_EQ(detect_opaque_state_rejection(cases[0].error, off, kNoBody, true), std::nullopt);
}

TEST(OpaqueStateRectifier, StripsForeignStateFromAResponsesRequest) {
  const std::string own = providers::codex_compaction::encode_compaction_summary("did a, b");
  json::value body = json::parse(R"({"model":"m","input":[
      {"type":"message","id":"msg_1","role":"user","content":[{"type":"input_text","text":"hi"}]},
      {"type":"reasoning","id":"rs_1","encrypted_content":"e"},
      {"type":"agent_message","id":"bad","content":[{"type":"encrypted_content","encrypted_content":"old"},{"type":"input_text","text":"t"}]},
      {"type":"custom_tool_call_output","output":[{"type":"encrypted_content","encrypted_content":"o"},{"type":"encrypted_content","encrypted_content":""}]},
      {"type":"compaction","encrypted_content":")" + own + R"("},
      {"type":"item_reference","id":"ref_1"},
      {"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"task"}]},
      {"type":"additional_tools"}]})");
  const auto counts = rectify_opaque_state(body, {true, true, false});
  EXPECT_EQ(counts.reasoning_items, 1u);
  EXPECT_EQ(counts.encrypted_parts, 2u);
  EXPECT_EQ(counts.compaction_items, 1u);
  EXPECT_EQ(counts.foreign_ids, 1u);  // "bad" does not fit an agent message
  EXPECT_TRUE(counts.changed);
  const json::array& input = body.at("input").as_array();
  ASSERT_EQ(input.size(), 7u);
  EXPECT_EQ(input[0].at("id"), "msg_1");
  EXPECT_FALSE(input[1].as_object().contains("id"));
  EXPECT_EQ(input[1].at("content").at(0), json::parse(R"({"type":"input_text","text":"[encrypted content omitted]"})"));
  EXPECT_EQ(input[2].at("output").at(1).at("encrypted_content"), "");  // an empty part is not encrypted
  EXPECT_EQ(input[3].at("role"), "user");
  EXPECT_NE(std::string_view(input[3].at("content").at(0).at("text").as_string()).find("did a, b"),
            std::string_view::npos);
  EXPECT_EQ(input[5].at("content").at(0).at("encrypted_content"), "task");  // the current task stays

  json::value ids = json::parse(R"({"input":[{"type":"message","id":"x"},{"type":"item_reference","id":"r"},{"id":"y"}]})");
  EXPECT_EQ(rectify_opaque_state(ids, {false, false, true}).foreign_ids, 2u);
  EXPECT_EQ(json::serialize(ids), R"({"input":[{"type":"message"},{"type":"item_reference","id":"r"},{}]})");

  json::value odd = json::parse(R"({"input":"text"})");
  EXPECT_FALSE(rectify_opaque_state(odd, {true, true, true}).changed);
}

TEST(OpaqueStateRectifier, StripsOpenAiReasoningFromClaudeTurns) {
  const auto block = providers::reasoning_bridge::anthropic_block_from_openai_reasoning_item(
      json::parse(R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"})"));
  ASSERT_TRUE(block.has_value());
  json::value messages = json::array{
      json::parse(R"({"role":"user","content":"hi"})"),
      json::object{{"role", "assistant"}, {"content", json::array{*block}}},
      json::parse(R"({"role":"assistant","content":[{"type":"thinking","thinking":"own","signature":"anthropic-sig"},)"
                  R"({"type":"server_tool_use","id":"srv_1"},{"type":"text","text":"done"}]})"),
      json::parse(R"({"role":"user","content":[]})")};
  const auto counts = rectify_claude_responses_replay(messages, {true, false, true});
  EXPECT_EQ(counts.reasoning_items, 1u);
  EXPECT_EQ(counts.foreign_ids, 1u);
  EXPECT_TRUE(counts.changed);
  EXPECT_EQ(json::serialize(messages),
            R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"thinking","thinking":"own",)"
            R"("signature":"anthropic-sig"},{"type":"text","text":"done"}]},{"role":"user","content":[]}])");
}

TEST(OpaqueStateRectifier, TellsOpaqueStateAndAgentTasks) {
  EXPECT_TRUE(carries_opaque_state(json::parse(R"({"input":[{"type":"reasoning"}]})")));
  EXPECT_TRUE(carries_opaque_state(json::parse(R"({"input":[{"type":"context_compaction"}]})")));
  EXPECT_TRUE(carries_opaque_state(json::parse(
      R"({"input":[{"type":"function_call_output","output":[{"type":"encrypted_content","encrypted_content":"x"}]}]})")));
  EXPECT_FALSE(carries_opaque_state(json::parse(R"({"input":[{"type":"agent_message","content":[]}]})")));
  EXPECT_FALSE(carries_opaque_state(json::parse(R"({"input":"x"})")));

  const auto task = json::parse(
      R"({"input":[{"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"t"}]},)"
      R"({"type":"compaction_trigger"},{"type":"additional_tools"}]})");
  EXPECT_TRUE(carries_encrypted_agent_task(task));
  EXPECT_FALSE(carries_encrypted_agent_task(json::parse(
      R"({"input":[{"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"t"}]},{"x":1}]})")));
  EXPECT_FALSE(carries_encrypted_agent_task(json::parse(R"({"input":[{"type":"compaction_trigger"}]})")));
}

TEST(OpaqueStateRectifier, TheAgentTaskAnswerAndStreamRefusals) {
  const ProxyError error = unreadable_agent_task_error();
  EXPECT_EQ(error.upstream_status(), 400);
  const std::string body = error.upstream_body().value_or("");
  EXPECT_TRUE(body.starts_with(
      R"({"error":{"type":"invalid_request_error","code":"unreadable_encrypted_agent_task","message":"子 agent 的任务由主 agent 那家供应商加密)"));
  EXPECT_TRUE(body.ends_with(R"x(or give the sub-agent a model from the main agent's provider.)"}})x"));

  auto rejection = in_stream_rejection(json::parse(R"({"code":"invalid_encrypted_content","message":"m"})"), nullptr);
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(*rejection, ProxyError::upstream(400, R"({"error":{"code":"invalid_encrypted_content","message":"m"}})"));
  EXPECT_TRUE(in_stream_rejection(json::parse(R"("The encrypted content x could not be verified")"), nullptr));
  EXPECT_FALSE(in_stream_rejection(json::parse(R"({"code":"rate_limit","message":"slow down"})"), nullptr));
}

}  // namespace
}  // namespace vevodaz::proxy::opaque_state_rectifier
