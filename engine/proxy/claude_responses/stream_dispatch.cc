// `handle_event`: which upstream Responses event goes where. Names are compared byte for byte;
// every other name (progress events, reasoning summary part events, a name in other letter case,
// the empty name) gives nothing.
#include <utility>

#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

// The logger is looked up on the first call and kept for the life of the process; initialising a
// function-local static is safe when several threads get here at once.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

// The error type and the message both come from `responses_error_details`; the caller supplies the
// fallback text that fits its event.
void append_error(const json::value& event, std::string_view default_message, Frames& out) {
  ErrorDetails details = responses_error_details(event, default_message);
  out.push_back(anthropic_error_sse(details.message, details.error_type));
}

}  // namespace

// Appends the event's frames to `out`. A true result tells the driver to end the stream at once,
// even if `finished` is not set; only the added-item and web-search-done branches can give it.
bool ResponsesToAnthropicState::handle_event(std::string_view event_type, const json::value& event, Frames& out) {
  const std::string_view t = event_type;

  if (t == "response.output_text.delta") {
    on_output_text_delta(event, out);
  } else if (t == "response.function_call_arguments.delta") {
    on_function_call_arguments_delta(event, out);
  } else if (t == "response.reasoning_summary_text.delta" || t == "response.reasoning_text.delta" ||
             t == "response.reasoning.delta") {
    on_reasoning_delta(event, out);
  } else if (t == "response.refusal.delta") {
    on_refusal_delta(event, out);
  } else if (t == "response.created") {
    // One message, one "message_start": a repeated "response.created" (or one arriving after
    // content already started the message) sends nothing.
    if (message_started) return false;
    // The fields are read from "response" or, when the event has none, from the event itself. Data
    // of just {} therefore still starts a message, with the id and model the state already holds.
    const json::value* response = event.is_object() ? event.get_object().if_contains("response") : nullptr;
    const json::value& root = response != nullptr ? *response : event;
    if (const json::string* id = string_member(root, "id")) message_id = std::string(*id);
    if (const json::string* m = string_member(root, "model")) model = std::string(*m);
    const json::value* usage = root.is_object() ? root.get_object().if_contains("usage") : nullptr;
    // A named local, because its address is passed on the next line and must stay valid during
    // that call.
    const json::value empty_usage = json::object();
    json::object mapped = transform_responses::build_anthropic_usage_from_responses(usage != nullptr ? usage : &empty_usage);
    out.push_back(message_start_sse(message_id, model, std::move(mapped)));
    // Set together with the frame, so that the check at the top of this branch turns a second
    // "response.created" away.
    message_started = true;
    logger()->debug("[Claude/Responses] >>> Anthropic SSE: message_start");
  } else if (t == "error" || t == "response.failed") {
    // Open blocks are left as they are: nothing follows an error frame.
    append_error(event, t == "error" ? kErrorEventMessage : kFailedEventMessage, out);
    // The driver drops later events once this is set, and `end_inner` then skips the ending for an
    // unterminated stream.
    finished = true;
  } else if (t == "response.completed" || t == "response.incomplete") {
    // The event name goes along because a response without a status takes its outcome from it:
    // "response.incomplete" then ends with "max_tokens".
    on_response_completed(t, event, out);
  } else if (t == "response.output_item.added") {
    return on_output_item_added(event, out);
  } else if (t == "response.output_item.done") {
    // `item` points into `event`, so the handlers below may use it only while the event lives. An
    // item without a string "type" gives nothing.
    const json::value* item = event.is_object() ? event.get_object().if_contains("item") : nullptr;
    if (item == nullptr) return false;
    const json::string* type = string_member(*item, "type");
    if (type == nullptr) return false;
    if (*type == "message") {
      on_message_item_done(event, *item, out);
    } else if (*type == "reasoning") {
      on_reasoning_item_done(event, *item, out);
    } else if (*type == "function_call") {
      on_function_call_item_done(event, *item, out);
    } else if (*type == "web_search_call") {
      // Switched on before the handler runs, and only for a client that declared the tool; the
      // handler itself runs either way.
      if (web_search_declared) citation_buffering = true;
      return on_web_search_call_item_done(event, *item, out);
    }
  } else if (t == "response.content_part.added") {
    on_content_part_added(event, out);
  } else if (t == "response.content_part.done") {
    on_content_part_done(event, out);
  } else if (t == "response.output_text.done") {
    on_output_text_done(event, out);
  } else if (t == "response.refusal.done") {
    on_refusal_done(event, out);
  } else if (t == "response.reasoning_summary_text.done" || t == "response.reasoning_text.done") {
    on_reasoning_text_done(event, out);
  } else if (t == "response.reasoning.done") {
    on_reasoning_done(event, out);
  } else if (t == "response.function_call_arguments.done") {
    on_function_call_arguments_done(event, out);
  } else if (t == "response.output_text.annotation.added") {
    // Takes no `out`: an annotation sends no frame when it arrives.
    on_output_text_annotation_added(event);
  }
  return false;
}

}  // namespace vevodaz::proxy::providers::streaming_responses
