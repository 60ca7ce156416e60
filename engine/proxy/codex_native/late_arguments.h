// A Responses-to-Responses event stream filter for native Responses upstreams that announce a
// finished function call with empty arguments and send the arguments only as
// "response.function_call_arguments.delta" events or only inside "response.completed".
//
//   // The handler's form: the filtered body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body = responses_late_arguments::create_late_arguments_repair_stream(std::move(upstream));
//
//   // The push core underneath (stream_pull.h).
//   responses_late_arguments::LateArgumentsRepair repair;
//   for (auto chunk : upstream) for (auto& frame : repair.feed(chunk)) send(frame);
//   for (auto& frame : repair.finish()) send(frame);   // or fail(cause), then take_error()
//
// A "response.output_item.done" of a "function_call" item, or a
// "response.function_call_arguments.done", whose arguments are absent, not text or empty is held
// back. The next block that is neither an argument delta nor another such event releases every
// held block in arrival order, just before itself: with the item's concatenated deltas written in,
// else with the arguments of the matching item in "response.completed" (when that is the
// releasing block), else unchanged. A rebuilt block is "event: <name>\n" (when it had an event
// line) plus one "data:" line of compact JSON; every other block leaves as the text received,
// closed by one blank line, and is parsed only when it may matter to the repair.
//
// Ends: the upstream's end releases the held blocks after the unterminated last block; a read
// error releases them (deltas only) and is passed on as the body's read error with the upstream's
// text. An unfinished event past `max_pending_event_bytes` does the same with the error "upstream
// event larger than <n> bytes": nothing is skipped silently. Held blocks and deltas together are
// bounded by `max_held_bytes`: past it the held blocks go out unchanged, a warning is logged and
// the rest of the stream passes through unrepaired. One task drives a repair at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::responses_late_arguments {

inline constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;

class LateArgumentsRepair {
 public:
  explicit LateArgumentsRepair(std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes,
                               std::size_t max_held_bytes = kMaxHeldBytes);

  // The next upstream bytes (any boundary): the frames they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended: the unterminated last block and whatever is still held.
  std::vector<std::string> finish();
  // The upstream failed with `cause`: what is held; `take_error()` then gives `cause`.
  std::vector<std::string> fail(std::string_view cause);
  bool ended() const { return ended_; }
  // The error to pass on once the frames are out; taken once.
  std::optional<std::string> take_error();

  // One block as cut (without its blank line): the frames to send now, possibly none.
  std::vector<std::string> push(std::string_view block);

 private:
  struct Held {
    std::string item_id;
    std::string text;
    std::optional<std::string> event_name;
    boost::json::value value;
  };

  void release(const boost::json::value* completed, std::vector<std::string>& out);
  void stop_repairing(std::vector<std::string>& out);
  void fail_with(std::string cause, std::vector<std::string>& out);

  std::size_t max_pending_event_bytes_;
  std::size_t max_held_bytes_;
  sse::SseBuffer buffer_;
  std::vector<Held> held_;
  std::unordered_map<std::string, std::string> deltas_;
  std::size_t held_bytes_ = 0;
  bool passthrough_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
};

// The "arguments" of the element of "/response/output" whose "id" is `item_id`, when that is a
// non-empty text.
std::optional<std::string> completed_arguments(const boost::json::value& completed, std::string_view item_id);

// The filtered stream over an upstream Responses event body (see stream_pull.h for how it is
// pulled).
std::shared_ptr<BodyStream> create_late_arguments_repair_stream(
    std::shared_ptr<BodyStream> upstream, std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes,
    std::size_t max_held_bytes = kMaxHeldBytes);

}  // namespace vevodaz::proxy::providers::responses_late_arguments
