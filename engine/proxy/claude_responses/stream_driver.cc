/*
 * Turns upstream bytes into Anthropic event-stream frames while they arrive. `feed` cuts the bytes
 * into blocks, `handle_block` parses each one and hands it to `state_`, which appends to
 * `frames_`, and `pass` pushes those through `order_`, which decides when they reach the caller. A
 * body that is one JSON document skips that event path and is converted in `finish`. Two marks
 * track the end: `state_.finished` means no more frames are to be made, while `ended()` means the
 * ordering stage has let go of everything. Feed as often as needed, then call `finish` or `fail`;
 * once ended, all three return nothing.
 */
#include "engine/proxy/claude_responses/stream_driver.h"

#include <utility>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_whole.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

std::string tool_name_or_default(std::optional<std::string_view> name) {
  return name && !name->empty() ? std::string(*name) : std::string("web_search");
}

}  // namespace

// An absent or empty tool name still gives state and ordering stage the same name, "web_search",
// but the state's last argument then says that no such tool was declared. The names are copied
// into strings, so the view need not outlive the constructor.
ResponsesToAnthropicConverter::ResponsesToAnthropicConverter(std::optional<std::string_view> web_search_tool_name,
                                                             std::optional<std::uint64_t> max_uses,
                                                             std::size_t max_pending_bytes)
    : max_pending_bytes_(max_pending_bytes),
      buffer_(sse::SseBuffer::with_max_bytes(max_pending_bytes)),
      state_(tool_name_or_default(web_search_tool_name), max_uses,
             web_search_tool_name.has_value() && !web_search_tool_name->empty()),
      order_(tool_name_or_default(web_search_tool_name), max_pending_bytes) {}

bool ResponsesToAnthropicConverter::whole_body() {
  return !event_seen_ && stream_pull::opens_as_json_document(buffer_);
}

// The ordering stage may hold a frame back, so `out` can grow by fewer frames than were passed.
// Clearing matters because `frames_` is reused: leftovers would be sent again with the next event.
void ResponsesToAnthropicConverter::pass(Frames& frames, std::vector<std::string>& out) {
  for (std::string& frame : frames) order_.push(std::move(frame), out);
  frames.clear();
}

// A state that is already finished has sent its ending, so only the frames held by the ordering
// stage are released. Otherwise the ending for a broken-off stream goes through that stage first.
void ResponsesToAnthropicConverter::end_inner(std::vector<std::string>& out) {
  if (!state_.finished) {
    state_.finish_unterminated(frames_);
    state_.finished = true;
    pass(frames_, out);
  }
  order_.finish(out);
}

void ResponsesToAnthropicConverter::handle_block(std::string_view block, std::vector<std::string>& out) {
  if (trim_unicode_whitespace(block).empty()) return;
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  if (!parts.has_data()) return;
  // Set before the JSON is parsed, so even a block with unreadable data settles that the body is
  // an event stream.
  event_seen_ = true;
  const std::string_view name = trim_unicode_whitespace(parts.last_event.value_or(std::string_view()));
  const std::string data = parts.joined_data();
  auto event = formats::json::parse(data);
  if (!event) return;
  std::string_view type = name;
  if (type.empty()) {
    // `type` now views a string inside `event`, which lives until the end of this function.
    if (const json::string* t = string_member(*event, "type")) type = *t;
  }
  logger()->debug("[Claude/Responses] <<< SSE event: {}", type);
  if (state_.finished) return;

  const bool stop = state_.handle_event(type, *event, frames_);
  // Taking the value and clearing it in one step sends the closing pair once. It follows the
  // frames of the event, so block stops precede "message_delta".
  if (auto end = std::exchange(state_.pending_message_end, std::nullopt)) {
    frames_.push_back(end->message_delta());
    frames_.push_back(end->message_stop());
  }
  pass(frames_, out);
  // A closed message needs nothing more of the upstream: an upstream that keeps its end of the
  // connection open must not hold the client's answer.
  if (stop || state_.finished) end_inner(out);
}

void ResponsesToAnthropicConverter::finish_whole_body(std::vector<std::string>& out) {
  auto answer = formats::json::parse(trim_unicode_whitespace(buffer_.pending()));
  if (answer) {
    frames_ = responses_json_to_anthropic_sse(std::move(*answer), state_.web_search_tool_name,
                                              state_.max_web_search_uses);
  } else {
    frames_.push_back(anthropic_error_sse(
        fmt::format("Invalid JSON response from Responses upstream: {}", answer.error().to_string()),
        "response_parse_error"));
  }
  // Marks the state as done without ending the ordering stage; `finish` then calls `end_inner`,
  // which only has to flush.
  state_.finished = true;
  pass(frames_, out);
}

std::vector<std::string> ResponsesToAnthropicConverter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (ended()) return out;
  // The first callback lets the reader stop as soon as a block has ended the stream. The last one
  // also stores its answer, which the error message below needs to name what grew too large.
  const bool within_cap = stream_pull::feed_capped_sse(
      buffer_, max_pending_bytes_, bytes, [this] { return ended(); },
      [&](std::string_view block) { handle_block(block, out); },
      [this] { return holding_whole_body_ = whole_body(); });
  // If a block in these same bytes already ended the stream, no error may follow it.
  if (!within_cap && !ended()) {
    const std::string message = fmt::format("Stream error: upstream {} larger than {} bytes",
                                            holding_whole_body_ ? "JSON body" : "event", max_pending_bytes_);
    logger()->error("{}", message);
    frames_.push_back(anthropic_error_sse(message, "stream_error"));
    state_.finished = true;
    pass(frames_, out);
    order_.finish(out);
  }
  return out;
}

std::vector<std::string> ResponsesToAnthropicConverter::finish() {
  std::vector<std::string> out;
  if (ended()) return out;
  if (whole_body()) {
    finish_whole_body(out);
  } else {
    // A last event whose blank line never came is still an event.
    const std::string tail = buffer_.take_tail();
    handle_block(tail, out);
  }
  if (!ended()) end_inner(out);
  return out;
}

// Text still waiting in the buffer is dropped, not read as a last event. The error frame goes
// through the ordering stage before that stage is finished.
std::vector<std::string> ResponsesToAnthropicConverter::fail(std::string_view cause) {
  std::vector<std::string> out;
  if (ended()) return out;
  if (!state_.finished) {
    logger()->error("Responses stream error: {}", cause);
    frames_.push_back(anthropic_error_sse(fmt::format("Stream error: {}", cause), "stream_error"));
    state_.finished = true;
    pass(frames_, out);
  }
  order_.finish(out);
  return out;
}

std::shared_ptr<BodyStream> create_anthropic_sse_stream_from_responses_with_web_search_options(
    std::shared_ptr<BodyStream> upstream, std::optional<std::string_view> web_search_tool_name,
    std::optional<std::uint64_t> max_uses, std::size_t max_pending_bytes) {
  return stream_pull::make_push_parser_stream(
      std::move(upstream), ResponsesToAnthropicConverter(web_search_tool_name, max_uses, max_pending_bytes));
}

}  // namespace vevodaz::proxy::providers::streaming_responses
