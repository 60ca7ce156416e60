/*
 * Gives the text, refusal and message-item handlers of the state class empty bodies: they read
 * neither the event nor the frame list, so calling them sends nothing and leaves the state as it
 * was.
 */
#include "engine/proxy/providers/streaming_responses_text.h"

#include "engine/proxy/providers/streaming_responses_state.h"

namespace vevodaz::proxy::providers::streaming_responses {

namespace json = boost::json;

void ResponsesToAnthropicState::on_content_part_added(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_output_text_delta(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_refusal_delta(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_output_text_done(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_content_part_done(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_refusal_done(const json::value&, Frames&) {}
void ResponsesToAnthropicState::on_message_item_done(const json::value&, const json::value&, Frames&) {}

}  // namespace vevodaz::proxy::providers::streaming_responses
