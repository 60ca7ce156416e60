/*
 * Passes a body's chunks on to its reader while a side path cuts them into SSE events for a usage
 * collector. Each read waits on the inner body, under a deadline if one is set, and then inspects
 * the chunk: complete blocks come out of a buffer, and their data lines are timed, filtered,
 * parsed and pushed. The end of the stream, or its destruction, finishes the collector, whose
 * atomic flag lets the callback run once. For a request's own collector, that callback turns the
 * kept events into a usage entry and starts its write.
 */
#include "engine/proxy/usage/logged_stream.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/decimal.h"
#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::logged_stream {
namespace {

namespace asio = boost::asio;
using forwarder::Timer;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::logged_stream");
  return instance;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Whole milliseconds, rounded down; never negative.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Kinds of event that say nothing of the answer yet.
bool is_prelude_kind(std::string_view kind) {
  return kind == "ping" || kind == "keepalive" || kind == "response.created" || kind == "response.in_progress";
}

// The rest of a field line after its name and colon, without one space after the colon.
std::string_view field_value(std::string_view line, std::size_t name_with_colon) {
  // The line must be at least as long as the prefix, which callers ensure with `starts_with`. A
  // second space stays: "data:  x" gives " x".
  std::string_view rest = line.substr(name_with_colon);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Collected events

void CollectedSseEvents::push(boost::json::value event) {
  // The head fills once and never shrinks, so it stays the opening 32 events however long the
  // stream runs.
  if (head.size() < kHeadCapacity) {
    head.push_back(std::move(event));
    return;
  }
  // With head and tail full at 32 + 256 = 288 events, the 289th evicts the 33rd and `dropped`
  // becomes 1.
  if (tail.size() >= kTailCapacity) {
    tail.pop_front();
    ++dropped;
  }
  tail.push_back(std::move(event));
}

// ---------------------------------------------------------------------------------------------
// Collector

struct SseUsageCollector::Inner {
  // These four are set in `create` before any handle exists and only read afterwards, so they need
  // no lock.
  std::chrono::steady_clock::time_point start;
  SseFinishCallback callback;
  SseEventFilter filter = nullptr;
  const Clock* clock = nullptr;

  // Guards `events` and `first_event`; held only to append, set or move out, never across a wait.
  std::mutex mutex;
  CollectedSseEvents events;
  std::optional<std::chrono::steady_clock::time_point> first_event;
  // Set once `first_event` is; lets later observers return without parsing.
  std::atomic<bool> first_recorded{false};
  std::atomic<bool> finished{false};
};

SseUsageCollector SseUsageCollector::create(std::chrono::steady_clock::time_point start, SseEventFilter filter,
                                            SseFinishCallback callback, const Clock* clock) {
  auto inner = std::make_shared<Inner>();
  inner->start = start;
  inner->callback = std::move(callback);
  inner->filter = filter;
  inner->clock = clock != nullptr ? clock : &Clock::system();
  return SseUsageCollector(std::move(inner));
}

void SseUsageCollector::push(boost::json::value event) const {
  // An early exit, not a barrier: a push already past this check when `finish` runs appends to the
  // emptied store, which is not handed out again.
  if (inner_->finished.load(std::memory_order_acquire)) return;
  std::lock_guard lock(inner_->mutex);
  inner_->events.push(std::move(event));
}

void SseUsageCollector::observe_data(std::optional<std::string_view> event_name, std::string_view data) const {
  // Once the instant is known, the remaining events of a long stream cost one atomic load here
  // instead of a JSON parse.
  if (inner_->first_recorded.load(std::memory_order_acquire)) return;
  const std::string_view trimmed = trim(data);
  if (trimmed.empty() || trimmed == "[DONE]") return;
  std::optional<std::string_view> named;
  if (event_name) {
    if (auto n = trim(*event_name); !n.empty()) named = n;
  }
  // A non-blank event name decides alone, and the data is then not parsed: "event: ping" returns
  // whatever its data says. Unnamed data that fails to parse falls through and counts as output.
  if (named) {
    if (is_prelude_kind(*named)) return;
  } else if (auto parsed = formats::json::parse(trimmed)) {
    if (const auto* object = parsed->if_object()) {
      if (const auto* type = object->if_contains("type"); type != nullptr && type->is_string()) {
        if (is_prelude_kind(type->get_string())) return;
      }
    }
  }
  // Read before taking the lock, so that waiting for the mutex does not inflate the first-token
  // time.
  const auto now = inner_->clock->steady_now();
  std::lock_guard lock(inner_->mutex);
  // Checked again under the lock, because two observers can both pass the flag test above; the
  // first to lock sets the instant.
  if (!inner_->first_event) {
    inner_->first_event = now;
    inner_->first_recorded.store(true, std::memory_order_release);
  }
}

void SseUsageCollector::finish() const {
  // The exchange picks one winner among a normal end, a finish guard and other handles; the losers
  // return without waiting for the callback.
  if (inner_->finished.exchange(true, std::memory_order_acq_rel)) return;
  CollectedSseEvents taken;
  std::optional<std::chrono::steady_clock::time_point> first;
  {
    // The lock covers only the move. The callback runs after it is released, so a slow callback
    // holds up no pusher, and one that calls back into this collector cannot deadlock on the
    // mutex.
    std::lock_guard lock(inner_->mutex);
    taken = std::exchange(inner_->events, CollectedSseEvents{});
    first = inner_->first_event;
  }
  if (taken.dropped != 0) {
    logger()->debug("SSE usage collector retained {} head + {} tail events (dropped {} middle events)",
                    taken.head.size(), taken.tail.size(), taken.dropped);
  }
  // Head then tail keeps arrival order; any dropped events leave a gap between the two.
  std::vector<boost::json::value> events = std::move(taken.head);
  events.reserve(events.size() + taken.tail.size());
  for (auto& e : taken.tail) events.push_back(std::move(e));
  std::optional<std::uint64_t> first_token_ms;
  // An event 250.9 ms after the start gives 250; one that reads earlier than the start gives 0.
  if (first) first_token_ms = whole_ms(*first - inner_->start);
  if (!inner_->callback) return;
  // This may run inside a destructor, where an escaping exception would terminate the process, so
  // failures end as a log line.
  try {
    inner_->callback(std::move(events), first_token_ms);
  } catch (const std::exception& e) {
    logger()->warn("SSE usage collector finish failed: {}", e.what());
  } catch (...) {
    logger()->warn("SSE usage collector finish failed");
  }
}

bool SseUsageCollector::finished() const { return inner_->finished.load(std::memory_order_acquire); }

SseEventFilter SseUsageCollector::event_filter() const { return inner_->filter; }

SseUsageFinishGuard::~SseUsageFinishGuard() {
  // The collector's finish needs no runtime: it hands the write to a task of its own.
  if (auto collector = std::exchange(collector_, std::nullopt)) collector->finish();
}

StreamTimeouts stream_timeouts(const database::AppProxyConfig& config) {
  if (!config.auto_failover_enabled) return {};
  return StreamTimeouts{config.streaming_first_byte_timeout, config.streaming_idle_timeout};
}

// ---------------------------------------------------------------------------------------------
// The stream

namespace {

// One read of `stream` into `out`.
asio::awaitable<void> read_into(std::shared_ptr<BodyStream> stream, BodyRead& out) { out = co_await stream->next(); }

// Holds two handles to one collector: `collector_` serves inspection and the regular end,
// `finish_guard_` covers destruction before an end. After the end `inner_` is null, and `ended_`
// keeps reads away from it.
class LoggedStream final : public BodyStream {
 public:
  LoggedStream(std::shared_ptr<BodyStream> inner, std::string tag, std::optional<ActiveConnectionGuard> guard,
               std::size_t max_pending_bytes, std::optional<SseUsageCollector> collector, std::uint32_t first_byte,
               std::uint32_t idle, const Timer& timer)
      : inner_(std::move(inner)),
        tag_(std::move(tag)),
        guard_(std::move(guard)),
        buffer_(sse::SseBuffer::with_max_bytes(max_pending_bytes)),
        max_pending_bytes_(max_pending_bytes),
        collector_(std::move(collector)),
        finish_guard_(collector_),
        first_byte_timeout_(first_byte),
        idle_timeout_(idle),
        timer_(timer) {
    // Decided once per stream: without a collector, a later change of log level neither starts nor
    // stops inspection.
    inspect_ = collector_.has_value() || logger()->should_log(spdlog::level::debug);
  }

  asio::awaitable<BodyRead> next() override {
    if (ended_) co_return BodyRead(std::nullopt);

    // The limit runs from this call, so time the reader spends between two reads does not count as
    // upstream silence.
    const std::uint32_t limit = awaiting_first_chunk_ ? first_byte_timeout_ : idle_timeout_;
    std::optional<Timer::TimePoint> deadline;
    if (limit != 0) {
      const auto now = timer_.now();
      const auto wait = std::chrono::duration_cast<Timer::TimePoint::duration>(std::chrono::seconds(limit));
      // Compared by subtraction, since `now + wait` could itself overflow; a limit that does not
      // fit leaves the read without a deadline.
      if (Timer::TimePoint::max() - now >= wait) deadline = now + wait;  // else: no representable limit
    }

    BodyRead item;
    if (!deadline) {
      item = co_await inner_->next();
    } else {
      // The deadline closes the upstream itself: the read it beats ends then, heeding cancellation
      // or not.
      auto read = read_into(inner_, item);
      std::function<void()> close = [inner = inner_] { inner->abort(); };
      // The read writes through a reference to `item` in this coroutine's frame, so it must have
      // ended before this frame goes on; closing the inner body is what ends a late one.
      const bool in_time = co_await forwarder::run_until(timer_, *deadline, std::move(read), std::move(close));
      if (!in_time) {
        const std::string_view label = awaiting_first_chunk_ ? "首字节" : "静默期";
        logger()->error("[{}] 流式响应{}超时 ({}秒)", tag_, label, limit);
        std::string text = fmt::format("流式响应{}超时", label);
        end_stream();
        co_return BodyRead(std::unexpected(std::move(text)));
      }
    }

    // A read has three outcomes: a failure, an empty optional for the normal end, or a chunk. The
    // first two end the stream before the reader sees them.
    if (!item) {
      logger()->error("[{}] 流错误: {}", tag_, item.error());
      end_stream();
      co_return item;
    }
    if (!item->has_value()) {
      end_stream();
      co_return item;
    }
    // Refers into `item`, so inspection has to happen before `item` is returned.
    const std::string& chunk = **item;
    // Any chunk, even an empty one, ends the first-byte phase; later reads use the idle limit.
    if (awaiting_first_chunk_) {
      logger()->debug("[{}] 已接收上游流式首包: bytes={}", tag_, chunk.size());
      awaiting_first_chunk_ = false;
    }
    if (inspect_) inspect(chunk);
    co_return item;
  }

  void abort() override { inner_->abort(); }

  std::optional<std::string> take_ready() override {
    // Nothing is handed out before `next` has delivered the first chunk, which keeps the switch
    // from first-byte to idle limit in one place. Chunks taken here are inspected like those of
    // `next`, so the collector misses none.
    if (ended_ || awaiting_first_chunk_) return std::nullopt;
    std::optional<std::string> chunk = inner_->take_ready();
    if (chunk && inspect_) inspect(*chunk);
    return chunk;
  }

 private:
  void inspect(std::string_view chunk) {
    buffer_.push_bytes(chunk);
    // The flag keeps a stream with many oversized events to one warning.
    if (!overflow_reported_ && buffer_.overflow_count() > 0) {
      overflow_reported_ = true;
      logger()->warn(
          "[{}] SSE inspection buffer exceeded {} bytes; skipping oversized event(s) and resuming at next delimiter",
          tag_, max_pending_bytes_);
    }
    // Chunk and event boundaries are unrelated: one chunk may complete several blocks or none, and
    // an unfinished block waits in the buffer for the next chunk.
    while (auto block = buffer_.next_block()) {
      if (trim(*block).empty()) continue;
      inspect_block(*block);
    }
  }

  void inspect_block(std::string_view block) {
    std::optional<std::string_view> event_name;
    // Visits each line without its LF or CRLF, including a last one that has no line end: "event:
    // a\r\ndata: b" gives "event: a" and "data: b". The views point into `block`.
    auto for_each_line = [&](auto&& f) {
      std::string_view rest = block;
      while (true) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
      }
    };
    // A pass of its own, because the event name may stand after the data lines it applies to. The
    // first "event:" line wins.
    for_each_line([&](std::string_view line) {
      if (!event_name && line.starts_with("event:")) event_name = field_value(line, 6);
    });
    for_each_line([&](std::string_view line) {
      if (!line.starts_with("data:")) return;
      const std::string_view data = field_value(line, 5);
      // Observed ahead of the filter, so an event without usage can still set the first-token
      // time.
      if (collector_) collector_->observe_data(event_name, data);
      if (trim(data) == "[DONE]") {
        logger()->debug("[{}] <<< SSE: [DONE]", tag_);
        return;
      }
      bool collected = false;
      if (collector_) {
        const SseEventFilter filter = collector_->event_filter();
        // The filter sees raw text, which spares most of the parsing when it refuses much. Data
        // that passes but is not valid JSON is not collected, and the stream goes on.
        if (filter == nullptr || filter(data)) {
          if (auto value = formats::json::parse(data)) {
            collector_->push(std::move(*value));
            collected = true;
          }
        }
      }
      logger()->trace("[{}] <<< SSE data: bytes={}, usage_collected={} (content omitted)", tag_, data.size(),
                      collected);
    });
  }

  // The end, whatever caused it: the collector finishes first (its row is started), then the
  // upstream, the buffer and the connection count go.
  void end_stream() {
    ended_ = true;
    if (auto collector = std::exchange(collector_, std::nullopt)) collector->finish();
    // Drops the guard's handle to the finished collector, so that the callback and what it
    // captured need not live as long as the stream object.
    finish_guard_.release();
    inner_.reset();
    buffer_ = sse::SseBuffer();
    guard_.reset();
  }

  std::shared_ptr<BodyStream> inner_;
  std::string tag_;
  std::optional<ActiveConnectionGuard> guard_;
  sse::SseBuffer buffer_;
  std::size_t max_pending_bytes_;
  std::optional<SseUsageCollector> collector_;
  // Must stay declared after `collector_`, from which it is initialised. Members are destroyed in
  // reverse order, so in an abandoned stream this guard finishes the collector before the
  // connection guard and the inner body go, the same order as in `end_stream`.
  SseUsageFinishGuard finish_guard_;
  std::uint32_t first_byte_timeout_;
  std::uint32_t idle_timeout_;
  const Timer& timer_;
  bool awaiting_first_chunk_ = true;
  bool overflow_reported_ = false;
  bool inspect_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<BodyStream> create_logged_passthrough_stream_with_max_pending_bytes(
    std::shared_ptr<BodyStream> inner, std::string log_tag, std::optional<ActiveConnectionGuard> guard,
    std::size_t max_pending_bytes, std::optional<SseUsageCollector> collector, std::uint32_t first_byte_timeout_secs,
    std::uint32_t idle_timeout_secs, const forwarder::Timer& timer) {
  return std::make_shared<LoggedStream>(std::move(inner), std::move(log_tag), std::move(guard), max_pending_bytes,
                                        std::move(collector), first_byte_timeout_secs, idle_timeout_secs, timer);
}

// ---------------------------------------------------------------------------------------------
// The request's own collector

namespace {

// What the finish of a request's collector needs, captured when the collector is made.
struct UsageCapture {
  // Held by value, since the finish may run after the request context is gone.
  ProxyState state;
  std::string provider_id;
  Decimal multiplier;
  std::string request_model;
  std::string fallback_model;
  std::string session_id;
  std::chrono::steady_clock::time_point start;
  std::string app_type;
  std::string tag;
  handler_config::UsageParserConfig config{};
  std::uint16_t status = 0;
};

void finish_request_usage(const UsageCapture& c, std::vector<boost::json::value> events,
                          std::optional<std::uint64_t> first_token_ms) {
  // Borrows the events without copying them, so it is valid only during this call; usage and model
  // are both read from it.
  const handler_config::Events view(events.data(), events.size());
  auto usage = c.config.stream_usage_parser(view);
  handlers::UsageLogEntry entry;
  entry.model = c.config.model_extractor(view, c.fallback_model);
  // Measured at the finish, so it spans the whole stream, or the part up to the drop if the tool
  // went away.
  entry.latency_ms = whole_ms(c.state.clock->steady_now() - c.start);
  entry.first_token_ms = first_token_ms;
  entry.app_type = c.app_type;
  entry.provider_id = c.provider_id;
  entry.request_model = c.request_model;
  entry.upstream_model = c.fallback_model;
  entry.billing_multiplier = c.multiplier;
  entry.status = c.status;
  entry.is_stream = true;
  entry.session_id = c.session_id;
  const bool found = usage.has_value();
  if (found) entry.usage = std::move(*usage);
  // Started with or without usage; when none was found, `entry.usage` keeps its default value.
  handlers::start_usage_write(c.state, std::move(entry));
  if (!found) logger()->debug("[{}] 流式响应缺少 usage 统计，跳过消费记录", c.tag);
}

}  // namespace

std::optional<SseUsageCollector> create_usage_collector(const RequestContext& context, const ProxyState& state,
                                                        std::uint16_t status,
                                                        const handler_config::UsageParserConfig& config) {
  // Asked once, when the collector is made; a later change of the setting does not affect this
  // stream.
  if (!handlers::usage_logging_enabled(state)) return std::nullopt;
  // Shared because `std::function` may copy the callback; the copies then refer to one capture.
  auto capture = std::make_shared<UsageCapture>();
  capture->state = state;
  capture->provider_id = context.provider.id;
  capture->multiplier = provider::billing_multiplier(context.provider);
  capture->request_model = context.request_model;
  // With request model "a" and upstream model "b" this is "b"; without an upstream model it is
  // "a".
  capture->fallback_model = context.upstream_model.value_or(context.request_model);
  capture->session_id = context.session_id;
  capture->start = context.start_time;
  capture->app_type = std::string(context.app_name);
  capture->tag = std::string(context.label);
  capture->config = config;
  capture->status = status;
  auto callback = [capture](std::vector<boost::json::value> events, std::optional<std::uint64_t> first_token_ms) {
    finish_request_usage(*capture, std::move(events), first_token_ms);
  };
  // The same start and clock serve the first-token time and the latency, so the two figures can be
  // compared.
  return SseUsageCollector::create(context.start_time, config.stream_event_filter, std::move(callback),
                                   state.clock);
}

}  // namespace vevodaz::proxy::logged_stream
