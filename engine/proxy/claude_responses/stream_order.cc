/*
 * Decides frame by frame whether to send, hold or end the stream. Until the stage has ended, a
 * push first drains what the gate now allows, then judges the new frame. Sends that can change the
 * gate go through emit, which updates the gate at sending time, so a search start that was held
 * begins its own wait only when it leaves the queue. held_bytes_ tracks the summed frame sizes in
 * held_, and ended_ turns later calls into no-ops.
 */
#include "engine/proxy/claude_responses/stream_order.h"

#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/stream_state.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

// The returned view points into `event`, so it must not outlive that value. A missing path or a
// non-string gives an empty view.
std::string_view text_at(const json::value& event, std::string_view pointer) {
  boost::system::error_code ignored;
  const json::value* v = event.find_pointer(pointer, ignored);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Unlike comparing the result of text_at, a missing member never matches here, even when
// `expected` is empty.
bool has_text_at(const json::value& event, std::string_view pointer, std::string_view expected) {
  boost::system::error_code ignored;
  const json::value* v = event.find_pointer(pointer, ignored);
  return v != nullptr && v->is_string() && v->get_string() == expected;
}

std::optional<std::uint64_t> index_of(const json::value& event) { return index_member(event, "index"); }

bool is_delta_or_stop(std::string_view type) { return type == "content_block_delta" || type == "content_block_stop"; }

// A frame whose event name is `name` (the converter names each frame by its data's "type").
bool named(std::string_view frame, std::string_view name) {
  // The newline must follow the name directly, so a longer name with the same prefix fails. For
  // "event: ping\n" the name fills positions 7 to 10 and position 11 is the newline; the size test
  // runs before that index is read.
  return frame.starts_with("event: ") && frame.substr(7).starts_with(name) && frame.size() > 7 + name.size() &&
         frame[7 + name.size()] == '\n';
}

}  // namespace

bool WebSearchResultOrderingState::can_emit(const json::value* event) const {
  if (!tool_use_id) return true;
  // Without JSON the frame cannot be tied to the call or its result, so it is held.
  if (event == nullptr) return false;
  const std::string_view type = text_at(*event, "/type");
  if (type == "error" || type == "ping") return true;
  const auto result_start = [&] {
    return type == "content_block_start" && has_text_at(*event, "/content_block/type", "web_search_tool_result") &&
           has_text_at(*event, "/content_block/tool_use_id", *tool_use_id);
  };
  if (const auto index = index_of(*event)) {
    // Once the result block is open, even a late delta of the call itself is held: with the call
    // at 0 and the result at 1, only index 1 passes.
    if (result_block_index) return *index == *result_block_index && is_delta_or_stop(type);
    // An absent tool_block_index never equals a present index, so an indexed delta then falls
    // through and is held.
    if (tool_block_index == index) {
      if (is_delta_or_stop(type)) return true;
      return type == "content_block_start" && result_start();
    }
    return result_start();
  }
  if (result_block_index) return false;
  // An event without an index is taken for the call's own delta or stop only while the call's
  // index is unknown too.
  if (tool_block_index) return result_start();
  if (is_delta_or_stop(type)) return true;
  return result_start();
}

void WebSearchResultOrderingState::observe_emitted(const json::value* event, std::string_view tool_name) {
  if (event == nullptr) return;
  const std::string_view type = text_at(*event, "/type");
  if (!tool_use_id) {
    if (type == "content_block_start" && has_text_at(*event, "/content_block/type", "server_tool_use") &&
        has_text_at(*event, "/content_block/name", tool_name)) {
      boost::system::error_code ignored;
      const json::value* id = event->find_pointer("/content_block/id", ignored);
      // The id alone opens a wait; without a string id here, holding() stays false.
      if (id != nullptr && id->is_string()) tool_use_id = std::string(id->get_string());
      tool_block_index = index_of(*event);
    }
    return;
  }
  if (!result_block_index) {
    if (type == "content_block_start" && has_text_at(*event, "/content_block/type", "web_search_tool_result") &&
        has_text_at(*event, "/content_block/tool_use_id", *tool_use_id)) {
      result_block_index = index_of(*event);
    }
    return;
  }
  // result_block_index is present here, so a stop without an index cannot match and end the wait.
  if (type == "content_block_stop" && index_of(*event) == result_block_index) {
    tool_block_index.reset();
    // A leftover result index would make the next call look already answered, and its own deltas
    // would be held.
    result_block_index.reset();
    tool_use_id.reset();
  }
}

WebSearchResultOrder::WebSearchResultOrder(std::string tool_name, std::size_t max_held_bytes)
    : tool_name_(std::move(tool_name)), max_held_bytes_(max_held_bytes) {}

void WebSearchResultOrder::emit(std::string frame, const json::value* value, std::vector<std::string>& out) {
  gate_.observe_emitted(value, tool_name_);
  out.push_back(std::move(frame));
}

void WebSearchResultOrder::drain(std::vector<std::string>& out) {
  while (!held_.empty()) {
    Held& front = held_.front();
    const json::value* value = front.value ? &*front.value : nullptr;
    // Stopping at the first blocked frame, rather than skipping it, keeps the held frames in
    // arrival order.
    if (!gate_.can_emit(value)) return;
    // The size is taken before the frame is moved from, and the pop comes last because `value`
    // points into the front element.
    held_bytes_ -= front.frame.size();
    emit(std::move(front.frame), value, out);
    held_.pop_front();
  }
}

void WebSearchResultOrder::end_with(std::string error_frame, std::vector<std::string>& out) {
  held_.clear();
  held_bytes_ = 0;
  out.push_back(std::move(error_frame));
  ended_ = true;
}

void WebSearchResultOrder::push(std::string frame, std::vector<std::string>& out) {
  if (ended_) return;
  // Frames freed by an earlier result stop must go out ahead of this one, even if this one is an
  // error.
  drain(out);
  if (named(frame, "error")) {
    end_with(std::move(frame), out);
    return;
  }
  // While no call waits every frame passes; only a server_tool_use start can start a wait, so only
  // such a frame is read back.
  if (!holding() && !(named(frame, "content_block_start") && frame.find("\"server_tool_use\"") != std::string::npos)) {
    // With no call waiting, drain has emptied held_, so this frame overtakes nothing.
    out.push_back(std::move(frame));
    return;
  }
  std::optional<json::value> value = anthropic_event_value(frame);
  const json::value* v = value ? &*value : nullptr;
  if (gate_.can_emit(v)) {
    emit(std::move(frame), v, out);
    return;
  }
  held_bytes_ += frame.size();
  held_.push_back(Held{std::move(frame), std::move(value)});
  // Reaching the cap exactly is allowed. The frame that crosses it is dropped with the rest, and
  // gets the error instead of a ping.
  if (held_bytes_ > max_held_bytes_) {
    const std::string message =
        fmt::format("Stream error: more than {} bytes held back behind a hosted web search", max_held_bytes_);
    logger()->error("{}", message);
    end_with(anthropic_error_sse(message, "stream_error"), out);
    return;
  }
  out.push_back(anthropic_ping_sse());
}

void WebSearchResultOrder::finish(std::vector<std::string>& out) {
  if (ended_) return;
  drain(out);
  // This is asked after the drain, since draining may release a second search start that begins a
  // new wait.
  if (holding()) {
    end_with(anthropic_error_sse(kUnorderedWebSearchMessage, "stream_truncated"), out);
    return;
  }
  held_.clear();
  ended_ = true;
}

}  // namespace vevodaz::proxy::providers::streaming_responses
