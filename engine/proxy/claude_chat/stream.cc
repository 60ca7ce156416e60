/*
 * Turns the bytes of a Chat Completions event stream into ready-made Anthropic event strings,
 * collected in order in an `out` vector that the handlers pass along. Bytes go through the event
 * buffer to `handle_block`, which reads single lines, and on to `handle_chunk`, which spreads one
 * chunk's content over thinking, text and tool blocks. Which blocks are open is kept in `blocks_`
 * and `tool_blocks_`, shared by the helpers that build block events. The splitter can hold back
 * text between calls, so the paths that end the stream flush it before their closing or error
 * event. Once `ended_` is set, `feed`, `finish` and `fail` return no frames.
 */
#include "engine/proxy/claude_chat/stream.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("proxy::providers::streaming");
  return l;
}

void append(std::vector<std::string>& out, std::vector<std::string> frames) {
  for (auto& f : frames) out.push_back(std::move(f));
}

std::string message_stop_event() { return sse_event_string(json::object{{"type", "message_stop"}}); }

}  // namespace

ChatToAnthropicConverter::ChatToAnthropicConverter(std::size_t max_pending_event_bytes)
    : max_pending_event_bytes_(max_pending_event_bytes),
      sse_buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)) {}

std::vector<std::string> ChatToAnthropicConverter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  // `ended_` is handed over as a callable, not as a value, because `handle_block` can set it while
  // this call is still running.
  const bool within_cap = stream_pull::feed_capped_sse(
      sse_buffer_, max_pending_event_bytes_, bytes, [this] { return ended_; },
      [&](std::string_view block) { handle_block(block, out); });
  // Without the `ended_` test, an oversized remainder behind "[DONE]" in the same bytes would put
  // an error after "message_stop".
  if (!within_cap && !ended_) {
    const std::string message =
        fmt::format("Stream error: upstream event larger than {} bytes", max_pending_event_bytes_);
    logger()->error("{}", message);
    emit_splitter_output(think_splitter_.flush(), out);
    out.push_back(error_event("stream_error", message));
    ended_ = true;
  }
  return out;
}

void ChatToAnthropicConverter::handle_block(std::string_view block, std::vector<std::string>& out) {
  if (trim_unicode_whitespace(block).empty()) return;
  while (!block.empty() && !ended_) {
    // Without a newline `eol` is `npos`: the line is then the whole rest, and the block is emptied
    // so the loop ends. For "data: a\r\ndata: b" the first pass yields "data: a" once the '\r' is
    // cut, the second "data: b".
    const std::size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Other SSE fields and comment lines are passed over. Each data line is parsed as a chunk of
    // its own; lines of one event are not joined.
    if (!line.starts_with("data:")) continue;
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (trim_unicode_whitespace(value) == "[DONE]") {
      done(out);
      return;
    }
    // An unreadable payload costs only its own line; the stream goes on with the next one.
    auto read = read_stream_chunk(value);
    if (!read) {
      logger()->debug("[Claude/OpenRouter] skipped an unreadable SSE chunk ({} bytes)", value.size());
      continue;
    }
    for (const std::string& path : read->skipped) {
      logger()->debug("[Claude/OpenRouter] dropped the chunk member {} of an unexpected type", path);
    }
    logger()->debug("[Claude/OpenRouter] <<< SSE chunk received");
    handle_chunk(read->chunk, out);
  }
}

void ChatToAnthropicConverter::handle_chunk(const OpenAIStreamChunk& chunk, std::vector<std::string>& out) {
  // The first non-empty id and model are kept. They must be set before `start_message` below,
  // which sends them once.
  if (!message_id_ && !chunk.id.empty()) message_id_ = chunk.id;
  if (!model_ && !chunk.model.empty()) model_ = chunk.model;

  // Usage is taken before the check for empty choices, since a chunk may carry usage and no choice
  // at all. If the finish reason has already come, the held delta gets the new numbers here.
  std::optional<json::object> chunk_usage;
  if (chunk.usage) {
    chunk_usage = build_anthropic_usage_json(*chunk.usage);
    latest_usage_ = chunk_usage;
    if (pending_message_delta_) pending_message_delta_->usage = chunk_usage;
  }
  if (chunk.choices.empty()) return;
  const StreamChoice& choice = chunk.choices.front();

  start_message(chunk_usage, out);

  const Delta& delta = choice.delta;
  if (delta.reasoning && !delta.reasoning->empty()) {
    append(out, non_tool_block_events("thinking", *delta.reasoning, blocks_));
  }
  if (delta.content && !delta.content->empty()) emit_splitter_output(think_splitter_.push(*delta.content), out);
  // Text the splitter still holds belongs before the call, so it is flushed first; then the open
  // text or thinking block is closed before any tool block event goes out.
  if (delta.tool_calls && !delta.tool_calls->empty()) {
    emit_splitter_output(think_splitter_.flush(), out);
    close_current_block(out);
    for (const DeltaToolCall& fragment : *delta.tool_calls) {
      append(out, apply_tool_call_fragment(fragment, tool_blocks_, blocks_));
    }
  }
  // Comes last, so that content and tool fragments in the same chunk are sent before the blocks
  // are wound up.
  if (choice.finish_reason) finish_reason(*choice.finish_reason, chunk_usage, out);
}

void ChatToAnthropicConverter::start_message(const std::optional<json::object>& chunk_usage,
                                             std::vector<std::string>& out) {
  if (message_started_) return;
  json::object usage;
  if (chunk_usage) {
    usage = *chunk_usage;
    // The message opens with no output counted yet: a chunk reporting 30 output tokens still gives
    // 0 here. Only this copy changes, so `latest_usage_` keeps the 30 for the closing delta.
    usage["output_tokens"] = 0;
  } else {
    usage = json::object{{"input_tokens", 0}, {"output_tokens", 0}};
  }
  json::object message;
  message["id"] = message_id_.value_or(std::string());
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model_.value_or(std::string());
  message["usage"] = std::move(usage);
  json::object payload;
  payload["type"] = "message_start";
  payload["message"] = std::move(message);
  out.push_back(sse_event_string(payload));
  message_started_ = true;
}

void ChatToAnthropicConverter::finish_reason(std::string_view reason,
                                             const std::optional<json::object>& chunk_usage,
                                             std::vector<std::string>& out) {
  std::optional<std::string> stop_reason = map_stop_reason(reason);
  // Usage may arrive ahead of the finish reason: if an earlier chunk had it and this one has none,
  // the earlier numbers are used.
  std::optional<json::object> usage = chunk_usage ? chunk_usage : latest_usage_;
  if (finish_handled_) {
    // The first finish reason's stop reason stands; later usage still replaces the held usage.
    if (pending_message_delta_ && usage) pending_message_delta_->usage = std::move(usage);
    return;
  }
  finish_handled_ = true;
  emit_splitter_output(think_splitter_.flush(), out);
  close_current_block(out);
  append(out, start_unstarted_tool_blocks(tool_blocks_, blocks_));
  // The tool blocks stay open: argument fragments may still follow. They close at the end.
  pending_message_delta_ = PendingMessageDelta{.stop_reason = std::move(stop_reason), .usage = std::move(usage)};
}

// Reasoning goes out ahead of text when one output holds both; either may be absent.
void ChatToAnthropicConverter::emit_splitter_output(inline_think::InlineThinkOutput output,
                                                    std::vector<std::string>& out) {
  if (output.reasoning) append(out, non_tool_block_events("thinking", *output.reasoning, blocks_));
  if (output.text) append(out, non_tool_block_events("text", *output.text, blocks_));
}

// Index and kind are cleared together, so `blocks_` no longer describes a block whose stop has
// been sent. With no block open, no event is sent.
void ChatToAnthropicConverter::close_current_block(std::vector<std::string>& out) {
  if (blocks_.current_block_index) {
    out.push_back(content_block_stop_event(*blocks_.current_block_index));
    blocks_.current_block_index.reset();
  }
  blocks_.current_block_kind.reset();
}

void ChatToAnthropicConverter::emit_message_end(std::string_view log_suffix, std::vector<std::string>& out) {
  // A call whose first fragments came after the finish reason starts here, before every block closes.
  append(out, start_unstarted_tool_blocks(tool_blocks_, blocks_));
  append(out, open_block_stop_events(blocks_));
  // The exchange empties the held delta, so it is sent at most once. If "[DONE]" came without a
  // finish reason there is none, and "message_stop" follows the block stops directly.
  if (auto pending = std::exchange(pending_message_delta_, std::nullopt)) {
    std::optional<json::value> usage;
    if (pending->usage) usage = json::value(std::move(*pending->usage));
    out.push_back(sse_event_string(build_message_delta_event(std::move(pending->stop_reason), std::move(usage))));
    logger()->debug("[Claude/OpenRouter] >>> Anthropic SSE: message_delta ({})", log_suffix);
  }
  out.push_back(message_stop_event());
}

void ChatToAnthropicConverter::done(std::vector<std::string>& out) {
  logger()->debug("[Claude/OpenRouter] <<< OpenAI SSE: [DONE]");
  // Does nothing if the message is already open.
  start_message(latest_usage_, out);
  emit_splitter_output(think_splitter_.flush(), out);
  emit_message_end("from pending", out);
  logger()->debug("[Claude/OpenRouter] >>> Anthropic SSE: message_stop");
  ended_ = true;
}

std::vector<std::string> ChatToAnthropicConverter::finish() {
  std::vector<std::string> out;
  if (ended_) return out;
  // A last event whose blank line never came is still an event: it may hold the finish reason,
  // the usage or "[DONE]".
  const std::string tail = sse_buffer_.take_tail();
  // The tail may hold "[DONE]"; `done` has then written the closing events, and the check below
  // returns them without adding a second ending.
  handle_block(tail, out);
  if (ended_) return out;
  emit_splitter_output(think_splitter_.flush(), out);
  ended_ = true;
  // Only `finish_reason` fills the held delta, so an empty one at this point means that no finish
  // reason arrived.
  if (!pending_message_delta_) {
    // Neither a finish reason nor "[DONE]": the answer was cut off, and closing it normally would
    // make it look whole.
    logger()->warn("[Claude/OpenRouter] {}", kTruncatedMessage);
    out.push_back(error_event("stream_truncated", kTruncatedMessage));
    return out;
  }
  emit_message_end("at stream end", out);
  logger()->debug("[Claude/OpenRouter] >>> Anthropic SSE: message_stop (at stream end)");
  return out;
}

// Open blocks get no stop event, and a held "message_delta" is not sent even if the finish reason
// had already arrived: the error is the last frame.
std::vector<std::string> ChatToAnthropicConverter::fail(std::string_view cause) {
  std::vector<std::string> out;
  if (ended_) return out;
  logger()->error("Stream error: {}", cause);
  emit_splitter_output(think_splitter_.flush(), out);
  out.push_back(error_event("stream_error", fmt::format("Stream error: {}", cause)));
  ended_ = true;
  return out;
}

std::shared_ptr<BodyStream> create_anthropic_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                         std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream), ChatToAnthropicConverter(max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::streaming
