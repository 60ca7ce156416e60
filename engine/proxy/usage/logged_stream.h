// The logged passthrough stream: every streamed answer the proxy sends to a tool goes through it.
// It hands the wrapped stream's chunks on unchanged and in order, ends the stream when the first
// chunk or the next one is too long in coming, and, on the side, splits the chunks into events,
// notes when the first real event arrived and keeps the events that can carry token usage for a
// `SseUsageCollector`. Whatever ends the stream (its end, an upstream error, a time limit, or the
// tool going away so that the stream is dropped), the collector is finished exactly once.
//
//   auto collector = create_usage_collector(context, state, answer.status(), CLAUDE_PARSER_CONFIG);
//   auto timeouts = stream_timeouts(context.config);
//   HttpResponse out;
//   out.stream = create_logged_passthrough_stream_with_max_pending_bytes(
//       std::move(body), std::string(context.label), std::move(guard), kMaxPendingSseBytes,
//       std::move(collector), timeouts.first_byte, timeouts.idle);
//
//   // A converting handler with a finish of its own:
//   auto mine = SseUsageCollector::create(context.start_time, &claude_stream_usage_event_filter,
//       [](std::vector<boost::json::value> events, std::optional<std::uint64_t> first_token_ms) {...});
//
// The stream never alters, reorders or holds back a chunk because of what inspection found; an
// event too large for the inspection buffer is skipped for inspection only. Event contents are
// never logged, only their lengths.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/database/dao/proxy_config.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy {
struct RequestContext;
}

namespace vevodaz::proxy::logged_stream {

// What every user of the logged stream caps the unfinished inspected event at (64 MiB).
inline constexpr std::size_t kMaxPendingSseBytes = 67'108'864;

// The usage-bearing events kept of one stream: the first 32 and the latest 256 after them, so the
// stream usage parsers see both the opening event (message_start) and the closing ones
// (message_delta, response.completed, the last chunk) while memory stays bounded.
struct CollectedSseEvents {
  static constexpr std::size_t kHeadCapacity = 32;
  static constexpr std::size_t kTailCapacity = 256;

  std::vector<boost::json::value> head;
  std::deque<boost::json::value> tail;
  // Events pushed out of the front of the full tail.
  std::uint64_t dropped = 0;

  void push(boost::json::value event);
};

// A cheap pre-test of an event's raw data text; data it refuses is never parsed.
using SseEventFilter = bool (*)(std::string_view data);
// What finishing a collector does: the kept events (head then tail, in order) and the first-token
// time (whole milliseconds from the collector's start to the first counted event), if any. Called
// at most once, on whichever thread finishes the collector (possibly inside a destructor): it must
// not block and must not throw.
using SseFinishCallback =
    std::function<void(std::vector<boost::json::value> events, std::optional<std::uint64_t> first_token_ms)>;

// A shared handle (copies share one collector). Thread-safe: the stream pushes while a background
// finish may take the events; the store's lock is held only to append or move the events out.
class SseUsageCollector {
 public:
  // Empty events, no first event. `start` is read on `clock` (the request context's start time);
  // `filter` may be null (every data text is parsed). `clock` must outlive the collector.
  static SseUsageCollector create(std::chrono::steady_clock::time_point start, SseEventFilter filter,
                                  SseFinishCallback callback, const Clock* clock = &Clock::system());

  // Appends one parsed event to the bounded store. Ignored after `finish`.
  void push(boost::json::value event) const;
  // Notes the first event that counts as output: not blank, not "[DONE]", and of no kind "ping",
  // "keepalive", "response.created" or "response.in_progress" (the kind is the event name when
  // there is a non-blank one, else the data's top-level string "type"; data that is not JSON, or
  // has no such "type", counts). Only the first call that counts sets the instant.
  void observe_data(std::optional<std::string_view> event_name, std::string_view data) const;
  // Runs the callback with the events moved out of the store; only the first call does anything.
  void finish() const;

  bool finished() const;
  SseEventFilter event_filter() const;

  struct Inner;

 private:
  explicit SseUsageCollector(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Holds a collector on behalf of a stream: dropping the guard while it still holds one finishes
// that collector (how a stream the tool abandoned still gets its row).
class SseUsageFinishGuard {
 public:
  SseUsageFinishGuard() = default;
  explicit SseUsageFinishGuard(std::optional<SseUsageCollector> collector) : collector_(std::move(collector)) {}
  SseUsageFinishGuard(SseUsageFinishGuard&&) noexcept = default;
  SseUsageFinishGuard& operator=(SseUsageFinishGuard&&) = delete;
  SseUsageFinishGuard(const SseUsageFinishGuard&) = delete;
  SseUsageFinishGuard& operator=(const SseUsageFinishGuard&) = delete;
  ~SseUsageFinishGuard();

  // Empties the guard without finishing (the stream finished the collector itself).
  void release() { collector_.reset(); }

 private:
  std::optional<SseUsageCollector> collector_;
};

// The stream time limits of a tool, in whole seconds: both 0 (no limit) when the tool's automatic
// failover is off.
struct StreamTimeouts {
  std::uint32_t first_byte = 0;
  std::uint32_t idle = 0;
};
StreamTimeouts stream_timeouts(const database::AppProxyConfig& config);

// Wraps `inner` (a stream of chunks or failure texts) as a streamed HTTP body.
//   - Chunks pass unchanged. With a collector, each chunk is also split into events (at most
//     `max_pending_bytes` of unfinished event; a larger event is skipped for inspection up to its
//     blank line, with one warning per stream); every "data:" line is observed for the first-event
//     time, and data other than "[DONE]" that passes the collector's filter and parses as JSON is
//     pushed. Without a collector chunks are inspected only while debug logging is on.
//   - Before the first chunk the wait for the next item is limited to `first_byte_timeout_secs`,
//     afterwards to `idle_timeout_secs` (0: no limit), measured on `timer`. When a limit expires
//     the stream yields the failure "流式响应首字节超时" / "流式响应静默期超时" and ends; an inner
//     failure is yielded with its own text and ends the stream. Either way the collector finishes.
//   - At the end (normal, failure or time limit) the collector is finished, then the inner stream,
//     the buffer and `guard` are released. Dropped earlier, the stream finishes the collector
//     through its finish guard and releases `guard` with itself.
// `timer` must outlive the stream. Read by one task at a time, as every body stream.
std::shared_ptr<BodyStream> create_logged_passthrough_stream_with_max_pending_bytes(
    std::shared_ptr<BodyStream> inner, std::string log_tag, std::optional<ActiveConnectionGuard> guard,
    std::size_t max_pending_bytes, std::optional<SseUsageCollector> collector, std::uint32_t first_byte_timeout_secs,
    std::uint32_t idle_timeout_secs, const forwarder::Timer& timer = forwarder::Timer::system());

// The collector whose finish writes this request's usage row through the usage logging task;
// none when usage logging is off. Captures now: the state, the provider id and billing
// multiplier, the request model, the pricing fallback model (upstream model, else request model),
// the session id, start time, app type, log tag, the configuration's parsers and `status`. Its
// finish parses the events (a stream without usage gives a zero-count row), picks the model with
// the configuration's extractor, measures the latency on the state's clock and starts the write
// without waiting for it.
std::optional<SseUsageCollector> create_usage_collector(const RequestContext& context, const ProxyState& state,
                                                        std::uint16_t status,
                                                        const handler_config::UsageParserConfig& config);

}  // namespace vevodaz::proxy::logged_stream
