/*
 * Checks the Anthropic event frames byte by byte, from single payloads up to whole tool calls. The
 * helpers spell out the expected frames as text instead of calling the code under test, so a
 * change in key order or escaping shows up. The tool-call tests feed fragments one after another
 * through `apply_tool_call_fragment`, with one map of call states and one BlockBookkeeping shared
 * by the steps; some then call `start_unstarted_tool_blocks` for the calls that haven't started.
 * Since a step builds on the state left by those before it, their order is part of the test.
 */
#include "engine/proxy/claude_chat/stream_events.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/claude_chat/stream_tool_blocks.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

using Frames = std::vector<std::string>;

std::string frame(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
std::string start_text(int i) {
  return frame("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                          R"(,"content_block":{"type":"text","text":""}})");
}
std::string start_thinking(int i) {
  return frame("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                          R"(,"content_block":{"type":"thinking","thinking":""}})");
}
// `t` goes in unescaped, so pass it as it should look inside a JSON string.
std::string text_delta(int i, std::string_view t) {
  return frame("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                          R"(,"delta":{"type":"text_delta","text":")" + std::string(t) + R"("}})");
}
std::string thinking_delta(int i, std::string_view t) {
  return frame("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                          R"(,"delta":{"type":"thinking_delta","thinking":")" + std::string(t) +
                                          R"("}})");
}
std::string stop(int i) {
  return frame("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
std::string tool_start(int i, std::string_view id, std::string_view name) {
  return frame("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                          R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) +
                                          R"(","name":")" + std::string(name) + R"("}})");
}
// `partial` is itself JSON inside a JSON string and isn't escaped here: the fragment {"a": has to
// be passed as {\"a\": with the backslashes.
std::string args(int i, std::string_view partial) {
  return frame("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                          R"(,"delta":{"type":"input_json_delta","partial_json":")" +
                                          std::string(partial) + R"("}})");
}

TEST(SseEventString, FramesByTypeKeepingKeyOrder) {
  // "b" stands before "a", which shows that keys aren't sorted. The line feed must come out as an
  // escape, because a real one would end the data line; the accented letter stays as UTF-8.
  EXPECT_EQ(sse_event_string(boost::json::object{{"type", "ping"}, {"b", 1}, {"a", "\u00e9\n"}}),
            "event: ping\ndata: {\"type\":\"ping\",\"b\":1,\"a\":\"\u00e9\\n\"}\n\n");
  EXPECT_EQ(sse_event_string(boost::json::object{{"type", 5}}), "event: \ndata: {\"type\":5}\n\n");
  EXPECT_EQ(sse_event_string(boost::json::object{{"type", "x"}, {"n", std::nan("")}}), "event: x\ndata: \n\n");
}

// The delta frame written straight to text is byte for byte the frame of its payload.
TEST(ContentBlockDeltaEvent, IsTheFrameOfItsPayload) {
  for (std::string_view kind : {"text", "thinking"}) {
    // The last text needs its explicit length: without it the view would stop at the null byte and
    // hold 3 characters instead of 6.
    for (std::string_view text : {std::string_view(""), std::string_view("a \"quoted\" \\ path"),
                                  std::string_view("tab\tline\ncr\r\x01\x1f"), std::string_view("\u00e9\u4e2d\U0001F600"),
                                  std::string_view("nul\0in", 6)}) {
      const bool thinking = kind == "thinking";
      // The index is the largest 32-bit value, so a path through a signed 32-bit type would print
      // -1.
      const boost::json::object payload{
          {"type", "content_block_delta"},
          {"index", 4294967295u},
          {"delta", boost::json::object{{"type", thinking ? "thinking_delta" : "text_delta"},
                                        {thinking ? "thinking" : "text", text}}}};
      EXPECT_EQ(content_block_delta_event(4294967295u, kind, text), sse_event_string(payload)) << kind << " " << text;
    }
  }
}

TEST(NonToolBlockEvents, OpensSwitchesAndFeedsBlocks) {
  // One bookkeeping runs through the next four calls, so what a call gives depends on the block
  // the one before it left open.
  BlockBookkeeping b;
  EXPECT_EQ(non_tool_block_events("text", "a", b), (Frames{start_text(0), text_delta(0, "a")}));
  EXPECT_EQ(non_tool_block_events("text", "b", b), (Frames{text_delta(0, "b")}));
  EXPECT_EQ(non_tool_block_events("text", "", b), (Frames{text_delta(0, "")}));
  EXPECT_EQ(non_tool_block_events("thinking", "t", b), (Frames{stop(0), start_thinking(1), thinking_delta(1, "t")}));
  // Blocks 0 and 1 are taken; the switch to thinking didn't reuse 0.
  EXPECT_EQ(b.next_content_index, 2u);

  // `non_tool_block_events` and `open_block_stop_events` don't leave a kind without an index
  // behind, so this state is built by hand to reach the case that gives no frames.
  BlockBookkeeping no_index;
  no_index.current_block_kind = "text";
  EXPECT_TRUE(non_tool_block_events("text", "x", no_index).empty());
}

TEST(OpenBlockStopEvents, CurrentFirstThenToolsAscendingAndOnlyOnce) {
  BlockBookkeeping b;
  b.current_block_kind = "text";
  b.current_block_index = 3;
  // The set sorts these, so the stops come as 2, 5, 7, after the current block's 3 although 2 is
  // the lower index.
  b.open_tool_indices = {7, 2, 5};
  EXPECT_EQ(open_block_stop_events(b), (Frames{stop(3), stop(2), stop(5), stop(7)}));
  EXPECT_TRUE(b.open_tool_indices.empty());
  EXPECT_FALSE(b.current_block_kind.has_value());
  // A second call finds nothing to stop, so no block gets two stop frames.
  EXPECT_TRUE(open_block_stop_events(b).empty());
}

TEST(MapStopReason, TableAndUnknownWithOneWarning) {
  // Has to exist before the calls whose warnings it counts.
  testing::LogCapture logs;
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> table = {
      {"stop", "end_turn"},          {"length", "max_tokens"}, {"tool_calls", "tool_use"},
      {"function_call", "tool_use"}, {"content_filter", "end_turn"}, {"weird", "end_turn"},
      {"", "end_turn"},              {std::nullopt, std::nullopt}};
  for (const auto& [in, out] : table) EXPECT_EQ(map_stop_reason(in), out);
  // The empty reason warns too, but its message ends without a word, so the count for "weird"
  // stays at 1.
  EXPECT_EQ(logs.count("proxy::providers::streaming", spdlog::level::warn,
                       "[Claude/OpenRouter] Unknown finish_reason in streaming: weird"),
            1);
}

TEST(BuildMessageDeltaEvent, StopReasonAndUsageOrZeros) {
  // Compares frames as text because Boost.JSON objects compare equal whatever their key order, and
  // the order is part of what is checked.
  const auto text = [](boost::json::object o) { return sse_event_string(o); };
  EXPECT_EQ(text(build_message_delta_event("max_tokens", boost::json::value(boost::json::object{{"input_tokens", 5}}))),
            frame("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":5}})"));
  const std::string zeros =
      frame("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_EQ(text(build_message_delta_event(std::nullopt, std::nullopt)), zeros);
  // An array is present but isn't an object, so it gives the same zeros as no usage.
  EXPECT_EQ(text(build_message_delta_event(std::nullopt, boost::json::value(boost::json::array{1}))), zeros);
}

TEST(AnthropicUsage, CacheFiguresAndFlooring) {
  struct Case {
    Usage usage;
    const char* expected;
  };
  // Worked through: 100 - 30 - 20 leaves 50. 10 - 30 stops at 0, and the 30 is still reported.
  // With both earlier cache-read figures at 0, the 7 hits are used and 20 - 7 leaves 13. A present
  // creation count of 0 wins over 5 written tokens, so just the 4 reads come off and 16 remain,
  // with no creation key. Without that count the 5 are used, giving 15.
  const std::vector<Case> cases = {
      {Usage{.prompt_tokens = 12, .completion_tokens = 3}, R"({"input_tokens":12,"output_tokens":3})"},
      {Usage{.prompt_tokens = 100, .completion_tokens = 1, .cache_read_input_tokens = 30, .cache_creation_input_tokens = 20},
       R"({"input_tokens":50,"output_tokens":1,"cache_read_input_tokens":30,"cache_creation_input_tokens":20})"},
      {Usage{.prompt_tokens = 10, .cache_read_input_tokens = 30},
       R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":30})"},
      {Usage{.prompt_tokens = 20,
             .prompt_tokens_details = PromptTokensDetails{.cached_tokens = 0},
             .cache_read_input_tokens = 0,
             .prompt_cache_hit_tokens = 7},
       R"({"input_tokens":13,"output_tokens":0,"cache_read_input_tokens":7})"},
      {Usage{.prompt_tokens = 20,
             .prompt_tokens_details = PromptTokensDetails{.cached_tokens = 4, .cache_write_tokens = 5},
             .cache_creation_input_tokens = 0},
       R"({"input_tokens":16,"output_tokens":0,"cache_read_input_tokens":4})"},
      {Usage{.prompt_tokens = 20, .prompt_tokens_details = PromptTokensDetails{.cache_write_tokens = 5}},
       R"({"input_tokens":15,"output_tokens":0,"cache_creation_input_tokens":5})"},
  };
  for (const Case& c : cases) {
    // A usage object has no "type", so the frame's event name is empty.
    EXPECT_EQ(sse_event_string(build_anthropic_usage_json(c.usage)), frame("", c.expected));
  }
}

// Tool-call fragments, one step per fragment.
struct ToolStep {
  DeltaToolCall fragment;
  // The frames this one fragment must give; an empty list means it is absorbed without output.
  Frames expected;
};

DeltaToolCall fragment(std::uint64_t index, std::optional<std::string> id, std::optional<std::string> name,
                       std::optional<std::string> arguments) {
  DeltaToolCall f{.index = index, .id = std::move(id)};
  // With neither name nor arguments, `function` stays absent, as in a fragment that carries just
  // an id. Empty arguments still count as present.
  if (name || arguments) f.function = DeltaFunction{.name = std::move(name), .arguments = std::move(arguments)};
  return f;
}

void run_steps(const std::vector<ToolStep>& steps, std::map<std::uint64_t, ToolBlockState>& tools, BlockBookkeeping& b) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // EXPECT_EQ lets the later steps run after a mismatch, and they then start from whatever state
    // it left, so look at the first failing step first.
    EXPECT_EQ(apply_tool_call_fragment(steps[i].fragment, tools, b), steps[i].expected) << "step " << i;
  }
}

TEST(ToolCallFragments, StartWhenIdAndNameKnownWithHeldArguments) {
  std::map<std::uint64_t, ToolBlockState> tools;
  BlockBookkeeping b;
  // Fragment index and block index happen to match here, as blocks are handed out from 0 in order
  // of arrival. Call 1 gets its id with its first piece and its name with its third, so the pieces
  // {"x" and :2 wait; they leave as one joined delta right after the start, and the completing
  // fragment's own } follows as a second delta.
  run_steps({{fragment(0, "call_1", "get", "{\"a\":"), {tool_start(0, "call_1", "get"), args(0, "{\\\"a\\\":")}},
             {fragment(0, std::nullopt, std::nullopt, "1}"), {args(0, "1}")}},
             {fragment(0, std::nullopt, std::nullopt, ""), {args(0, "")}},
             // Arguments before the name: held, then sent with the start.
             {fragment(1, "call_2", std::nullopt, "{\"x\""), {}},
             {fragment(1, std::nullopt, std::nullopt, ":2"), {}},
             {fragment(1, std::nullopt, "put", "}"), {tool_start(1, "call_2", "put"), args(1, "{\\\"x\\\":2"), args(1, "}")}},
             // A second id for a started call is kept silently.
             {fragment(1, "call_9", std::nullopt, std::nullopt), {}}},
            tools, b);
  // The start frame with call_2 is already out, so the new id shows up just in the state.
  EXPECT_EQ(tools.at(1).id, "call_9");
  // Feeding these fragments doesn't stop a block: both stay open until something like
  // `open_block_stop_events` closes them.
  EXPECT_EQ(b.open_tool_indices, (std::set<std::uint32_t>{0, 1}));
}

TEST(ToolCallFragments, LateStartsAtTheFinishInBlockOrderWithFallbacks) {
  std::map<std::uint64_t, ToolBlockState> tools;
  BlockBookkeeping b;
  // As if blocks 0 and 1 had gone out before, so the first call below takes block 2.
  b.next_content_index = 2;
  // Index 9 reserves block 2, index 3 block 3 (nothing but its index: never shown), index 0 block 4.
  run_steps({{fragment(9, std::nullopt, "only_name", "{}"), {}},
             {fragment(3, std::nullopt, std::nullopt, std::nullopt), {}},
             {fragment(0, "id_only", std::nullopt, std::nullopt), {}}},
            tools, b);
  // Frames follow block order, 2 then 4, not fragment order, where index 0 would come before 9. A
  // missing id becomes tool_call_ plus the fragment index, and a missing name becomes
  // unknown_tool. Block 3 was reserved by a fragment that brought nothing, so its number stays a
  // gap.
  EXPECT_EQ(start_unstarted_tool_blocks(tools, b),
            (Frames{tool_start(2, "tool_call_9", "only_name"), args(2, "{}"), tool_start(4, "id_only", "unknown_tool")}));
  EXPECT_EQ(b.open_tool_indices, (std::set<std::uint32_t>{2, 4}));
  // The fallback id appears in the frame but isn't stored in the state.
  EXPECT_EQ(tools.at(9).id, "");
  EXPECT_TRUE(start_unstarted_tool_blocks(tools, b).empty());
}

TEST(ToolCallFragments, WhitespaceGuardComparesTheRunAtTheEndAcrossFragments) {
  testing::LogCapture logs;
  std::map<std::uint64_t, ToolBlockState> tools;
  BlockBookkeeping b;
  const std::string s300(300, ' ');
  // 199 characters of mixed white space, U+3000 counting as one.
  std::string mixed;
  std::string mixed_json;
  // 66 rounds of 3 characters plus the single space below make 199. In UTF-8 a round takes 5
  // bytes, so a guard that counted bytes would reach 500 one step too early.
  for (int i = 0; i < 66; ++i) {
    mixed += "\n\t\u3000";
    mixed_json += "\\n\\t\u3000";
  }
  mixed += " ";
  mixed_json += " ";
  // The run adds up across fragments: 300, then 300 + 199 = 499, then 500. The brace in the second
  // fragment ends its 600 spaces, so counting starts again from 0 after it.
  run_steps({{fragment(0, "c", "f", "{"), {tool_start(0, "c", "f"), args(0, "{")}},
             // Only the run at the end counts: 600 spaces before a brace are harmless.
             {fragment(0, std::nullopt, std::nullopt, std::string(600, ' ') + "}"), {args(0, std::string(600, ' ') + "}")}},
             {fragment(0, std::nullopt, std::nullopt, s300), {args(0, s300)}},
             {fragment(0, std::nullopt, std::nullopt, mixed), {args(0, mixed_json)}},  // 499: alive
             {fragment(0, std::nullopt, std::nullopt, " "), {}},                         // 500: stopped
             {fragment(0, std::nullopt, std::nullopt, "}"), {}}},                        // ignored
            tools, b);
  EXPECT_TRUE(tools.at(0).aborted);
  // One warning in all, although another fragment arrives after the stop.
  EXPECT_EQ(logs.count("proxy::providers::streaming", spdlog::level::warn,
                       "[Copilot] \u68c0\u6d4b\u5230\u65e0\u9650\u7a7a\u767d bug (tool: f), \u4e2d\u6b62\u6b64 tool call \u6d41"),
            1);
}

TEST(ToolCallFragments, StoppedCallsKeepWhatCameBeforeTheStop) {
  std::map<std::uint64_t, ToolBlockState> tools;
  BlockBookkeeping b;
  const std::string s500(500, ' ');
  // The first call gets block 0: its "{" was held, so the completing fragment releases the start
  // and that piece, while its own 500 spaces are left out. The second call reserves block 1 and is
  // stopped before it has an id, so the fragment with the id "late" is ignored.
  run_steps({// Completing id and name with the stopping fragment: start and held arguments, not its own.
             {fragment(1, std::nullopt, std::nullopt, "{"), {}},
             {fragment(1, "c1", "g", s500), {tool_start(0, "c1", "g"), args(0, "{")}},
             // Stopped before it started: started at the finish with the fallback id.
             {fragment(2, std::nullopt, "h", "{\"a\":"), {}},
             {fragment(2, std::nullopt, std::nullopt, s500), {}},
             {fragment(2, "late", std::nullopt, "1}"), {}}},
            tools, b);
  // Just the unstarted second call appears. It uses tool_call_2 and not "late", and sends what was
  // held before the stop.
  EXPECT_EQ(start_unstarted_tool_blocks(tools, b), (Frames{tool_start(1, "tool_call_2", "h"), args(1, "{\\\"a\\\":")}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming
