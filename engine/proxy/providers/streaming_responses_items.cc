// Output items added, reasoning events and items, function-call events: the handlers that open
// and close tool_use and thinking blocks. Placeholders until those conversions are written: they
// send nothing and change nothing.
#include "engine/proxy/providers/streaming_responses_state.h"

namespace vevodaz::proxy::providers::streaming_responses {

namespace json = boost::json;

bool ResponsesToAnthropicState::on_output_item_added(const json::value&, Frames&) { return false; }
void ResponsesToAnthropicState::on_reasoning_delta(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_reasoning_text_done(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_reasoning_done(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_reasoning_item_done(const json::value&, const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_function_call_arguments_delta(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_function_call_item_done(const json::value&, const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_function_call_arguments_done(const json::value&, Frames&) {}

}  // namespace vevodaz::proxy::providers::streaming_responses
