// The two ends of a Responses stream: the terminal "response.completed" / "response.incomplete"
// event, and an upstream that ended without one.
#include <map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/stream.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_whole.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

// The logger is looked up on the first call and kept for the life of the process; later calls
// return the same instance.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

constexpr std::string_view kUnterminatedMessage = "Responses upstream stream ended before a terminal event";
constexpr std::string_view kFailedTerminalMessage = "Responses upstream returned a failed terminal response";

// Compares the whole event line including its line break, so an event whose name merely begins
// with message_start does not match.
bool starts_message(std::string_view frame) { return frame.starts_with("event: message_start\n"); }

// The input of each open tool_use block that the client has not received, from the function_call
// items of the terminal output: the call's arguments, or the held-back "Read" arguments, "Read"
// sanitised.
std::map<std::uint32_t, std::string> terminal_tool_inputs(const ResponsesToAnthropicState& state,
                                                          const json::value& output) {
  // References into the state, not copies. This function reads them and changes nothing, so the
  // caller must run it before it clears `open_blocks`.
  const auto& tool_block_by_item_id = state.tool_block_by_item_id;
  const auto& block_index_by_key = state.block_index_by_key;
  const auto& open_blocks = state.open_blocks;
  const auto& tool_names = state.tool_names;
  const auto& tool_blocks_with_deltas = state.tool_blocks_with_deltas;
  const auto& tool_arguments = state.tool_arguments;
  std::map<std::uint32_t, std::string> inputs;
  const json::array* items = output.if_array();
  if (items == nullptr) return inputs;
  // The position is needed besides the item, because a call announced without a usable id was
  // stored under its place in the output.
  for (std::size_t position = 0; position < items->size(); ++position) {
    const json::value& item = (*items)[position];
    const json::string* type = string_member(item, "type");
    if (type == nullptr || *type != "function_call") continue;
    std::optional<std::uint32_t> index;
    if (const json::string* id = string_member(item, "id")) {
      if (auto it = tool_block_by_item_id.find(std::string_view(*id)); it != tool_block_by_item_id.end()) {
        index = it->second;
      }
    }
    // By its id, else under the key its announcement stored.
    const json::string* id = string_member(item, "id");
    // Tried in order, and the first hit wins. A call with id "fc_1" at position 2 looks for
    // "tool:fc_1", then "tool:out:2". Without an id the first key is empty and skipped.
    for (const std::string& key : {id != nullptr ? "tool:" + std::string(*id) : std::string(),
                                   "tool:out:" + std::to_string(position)}) {
      if (index || key.empty()) continue;
      if (auto it = block_index_by_key.find(key); it != block_index_by_key.end()) index = it->second;
    }
    // A block that is no longer open has had its stop frame, and input sent after that would
    // belong to no block.
    if (!index || !open_blocks.contains(*index)) continue;
    const auto name = tool_names.find(*index);
    const bool read = name != tool_names.end() && name->second == "Read";
    // Arguments that went out as deltas are the client's already; "Read" deltas are held back.
    if (tool_blocks_with_deltas.contains(*index) && !read) continue;
    std::string arguments;
    // Empty arguments in the terminal item count as absent, so they cannot hide arguments gathered
    // from the stream.
    if (const json::string* text = string_member(item, "arguments"); text != nullptr && !text->empty()) {
      arguments = std::string(*text);
    } else if (auto held = tool_arguments.find(*index); held != tool_arguments.end()) {
      arguments = held->second;
    }
    if (read) arguments = transform_responses::sanitize_anthropic_tool_use_input_json("Read", arguments);
    // A call with no arguments gets no entry, and its block is closed without an input delta. If
    // two items lead to the same block, the first one's input is kept.
    if (!arguments.empty()) inputs.emplace(*index, std::move(arguments));
  }
  return inputs;
}

}  // namespace

// Decides whether a cut-off answer can stand. It can when output was received, no web search id is
// on record and no open block is a tool call or reasoning. Half a sentence is still usable text,
// but half of a call's JSON arguments is not, so that case ends in an error.
void ResponsesToAnthropicState::finish_unterminated(Frames& out) {
  bool clean = received_output && web_search_ids.empty();
  for (const std::uint32_t index : open_blocks) {
    if (!clean) break;
    // `unkeyed_reasoning_block` is optional; when it is empty the comparison is false for every
    // index.
    if (tool_names.contains(index) || tool_arguments.contains(index) || reasoning_items.contains(index) ||
        reasoning_text.contains(index) || unkeyed_reasoning_block == index) {
      clean = false;
    }
  }
  if (!clean) {
    logger()->warn("[Claude/Responses] {}", kUnterminatedMessage);
    out.push_back(anthropic_error_sse(kUnterminatedMessage, "stream_truncated"));
    return;
  }
  // What was sent stands as an answer cut at the token limit; its usage never arrived. Held text
  // goes out first, as complete blocks.
  if (citation_buffering) release_buffered_text(out);
  // Each open block needs its stop before the message ends. The set is cleared after the loop, not
  // inside it, since erasing would disturb the iteration.
  for (const std::uint32_t index : open_blocks) out.push_back(content_block_stop_sse(index));
  open_blocks.clear();
  ensure_message_start(out);
  // Unlike `on_response_completed`, which leaves the message end in `pending_message_end`, this
  // path writes both closing frames at once.
  MessageEnd end{.usage = json::object{{"input_tokens", 0}, {"output_tokens", 0}}, .stop_reason = "max_tokens"};
  out.push_back(end.message_delta());
  out.push_back(end.message_stop());
}


// Takes one of three ways: an error frame for a failed response, a full conversion when nothing
// was streamed, or completion of what was streamed. Only the last one sets `pending_message_end`,
// and it does so as its final step.
void ResponsesToAnthropicState::on_response_completed(std::string_view event_name, const json::value& event,
                                                      Frames& out) {
  const json::value* wrapped = value_member(event, "response");
  // Accepts the response nested under "response" or given as the event itself.
  const json::value& response = wrapped != nullptr ? *wrapped : event;
  // Set before the early returns, so the stream counts as ended on the error paths too.
  finished = true;

  const json::string* status_text = string_member(response, "status");
  const json::value* error = value_member(response, "error");
  // An "error" member that is null is no failure; one with a value fails the response even if its
  // status says otherwise.
  if ((status_text != nullptr && (*status_text == "failed" || *status_text == "cancelled")) ||
      (error != nullptr && !error->is_null())) {
    ErrorDetails details = responses_error_details(event, kFailedTerminalMessage);
    out.push_back(anthropic_error_sse(details.message, details.error_type));
    return;
  }

  const json::value* output = value_member(response, "output");
  if (next_block_index == 0 && !received_output && output != nullptr && output->is_array()) {
    // Nothing of the answer was streamed: the terminal response is the whole answer.
    json::value whole = response;
    // The converter gets the response without its event, so a missing status has to be filled in
    // here from the event name.
    if (status_text == nullptr) {
      whole.as_object()["status"] = event_name == "response.incomplete" ? "incomplete" : "completed";
    }
    for (std::string& frame :
         responses_json_to_anthropic_sse(std::move(whole), web_search_tool_name, max_web_search_uses)) {
      // A message start may have gone out before any content did, and a message must not be
      // started twice.
      if (message_started && starts_message(frame)) continue;
      out.push_back(std::move(frame));
    }
    message_started = true;
    return;
  }

  // Id and model are replaced when the terminal response names them and otherwise keep their
  // earlier values. Usage starts at zero here; the reported figures go into the message end below.
  if (!message_started) {
    if (const json::string* id = string_member(response, "id")) message_id = std::string(*id);
    if (const json::string* m = string_member(response, "model")) model = std::string(*m);
    out.push_back(message_start_sse(message_id, model, json::object{{"input_tokens", 0}, {"output_tokens", 0}}));
    message_started = true;
  }

  // What the stream did not deliver: searches, their results, missed and held text.
  reconcile_terminal_output(response, out);

  // An explicit status takes precedence over the event name. With neither known, `status` stays
  // empty and the mapping below has to work without it.
  std::optional<std::string_view> status;
  if (status_text != nullptr) {
    status = *status_text;
  } else if (event_name == "response.completed") {
    status = "completed";
  } else if (event_name == "response.incomplete") {
    status = "incomplete";
  }
  std::optional<std::string_view> incomplete_reason;
  boost::system::error_code ignored;
  // The overload with an error code turns a missing path into a null result instead of an
  // exception. A reason that is not a string is ignored.
  if (const json::value* r = response.find_pointer("/incomplete_details/reason", ignored); r != nullptr && r->is_string()) {
    incomplete_reason = r->get_string();
  }
  std::optional<std::string> stop_reason =
      transform_responses::map_responses_stop_reason(status, emitted_tool_use, incomplete_reason);

  // A response can report the token limit although the request was never processed. Passed on as
  // max_tokens, it would look like an empty but valid answer, so the client gets an error instead
  // and no message end is stored.
  if (stop_reason == "max_tokens" && !received_output && is_unprocessed_max_output_rejection(response, status)) {
    logger()->warn("{}", kUnprocessedRejectionWarning);
    out.push_back(anthropic_error_sse(kUnprocessedRejectionMessage, "api_error"));
    return;
  }

  // A call whose arguments arrive only in the terminal response still gets them before its stop.
  std::map<std::uint32_t, std::string> inputs =
      output != nullptr ? terminal_tool_inputs(*this, *output) : std::map<std::uint32_t, std::string>();
  for (const std::uint32_t index : open_blocks) {
    // Input has to come before the stop of its own block, so both are written in the same pass.
    if (auto input = inputs.find(index); input != inputs.end()) out.push_back(input_json_delta_sse(index, input->second));
    out.push_back(content_block_stop_sse(index));
  }
  open_blocks.clear();
  // The block it names has just been closed; keeping it would let later keyless text be written
  // into a stopped block.
  unkeyed_text_block.reset();

  // Stored, not sent: `pending_message_end` holds the stop reason, the search count and the usage,
  // an empty object when none was reported.
  const json::value* usage = value_member(response, "usage");
  pending_message_end = MessageEnd{.usage = usage != nullptr ? *usage : json::value(json::object()),
                                   .stop_reason = std::move(stop_reason),
                                   .web_search_requests = web_search_calls};
}

}  // namespace vevodaz::proxy::providers::streaming_responses
