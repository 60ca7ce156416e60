// Keeping every hosted web-search result directly behind the web-search call it answers, in the
// Anthropic event stream a Claude client reads from a Responses upstream.
//
//   WebSearchResultOrder order("web_search");          // the client's web-search tool name
//   std::vector<std::string> out;
//   for (std::string& frame : converted) order.push(std::move(frame), out);
//   order.finish(out);                                  // the inner stream ended
//   // send `out` in order
//
// Once a "server_tool_use" block of that tool has been sent, the call waits for its result: only
// its own deltas and stop, the start of the "web_search_tool_result" block answering it, that
// block's deltas and stop, "ping" and "error" frames pass. Everything else is held, in order, and a
// "ping" frame is sent in place of each held frame so the client's connection stays alive. The
// result block's stop ends the wait; held frames then go out, in arrival order, before the next
// frame. An "error" frame passes at once and drops what is held: nothing follows it. When the
// inner stream ends while a call still waits, the held frames are dropped and the stream ends with
// a "stream_truncated" error. The held frames are capped; past the cap they are dropped and the
// stream ends with a "stream_error" error.
//
// Frames are the converter's own ("event: <type>\ndata: <compact JSON>\n\n", one data line); only
// frames that can change the gate's decision are read back as JSON. One task drives a stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::streaming_responses {

// The "stream_truncated" message of a stream that ended while a web-search call still waited.
inline constexpr std::string_view kUnorderedWebSearchMessage =
    "Responses upstream ended before a hosted web-search result could be ordered";

// The gate: which frame may pass now. All members absent means no call is waiting.
struct WebSearchResultOrderingState {
  // The content-block index of the waiting call's server_tool_use block.
  std::optional<std::uint64_t> tool_block_index;
  // The index of the waiting call's result block, once that block has started.
  std::optional<std::uint64_t> result_block_index;
  // The waiting call's id; a call waits while this is present.
  std::optional<std::string> tool_use_id;

  // Whether the frame whose data is `event` (null: a frame without JSON) may be sent now.
  bool can_emit(const boost::json::value* event) const;
  // Records a frame that was sent: a server_tool_use start of `tool_name` starts a wait, its
  // result's start is noted, the result's stop ends the wait.
  void observe_emitted(const boost::json::value* event, std::string_view tool_name);
};

// The ordering stage over the frames of one converted stream.
class WebSearchResultOrder {
 public:
  // `max_held_bytes`: the most the held frames may hold together (streaming::kMaxPendingEventBytes
  // in the proxy).
  WebSearchResultOrder(std::string tool_name, std::size_t max_held_bytes);

  // Takes the next converted frame; appends to `out` the frames to send now. After the stage has
  // ended, frames are dropped.
  void push(std::string frame, std::vector<std::string>& out);
  // The converted stream ended: appends what may still be sent, or the truncation error.
  void finish(std::vector<std::string>& out);
  // An error frame passed, the cap was hit or `finish` ran.
  bool ended() const { return ended_; }
  // Whether a web-search call waits for its result.
  bool holding() const { return gate_.tool_use_id.has_value(); }

 private:
  struct Held {
    std::string frame;
    std::optional<boost::json::value> value;
  };

  void drain(std::vector<std::string>& out);
  void emit(std::string frame, const boost::json::value* value, std::vector<std::string>& out);
  void end_with(std::string error_frame, std::vector<std::string>& out);

  std::string tool_name_;
  std::size_t max_held_bytes_;
  WebSearchResultOrderingState gate_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  bool ended_ = false;
};

}  // namespace vevodaz::proxy::providers::streaming_responses
