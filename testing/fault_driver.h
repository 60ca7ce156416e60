// FaultDriver: requests driven through the breakers, the provider router and the failover switch
// in the forwarder's call order, for the fault harness test and the proxy soak: the request's
// provider chain (`select_providers_with_current`), admission (`allow_provider_request`), one
// exchange with a scripted upstream, `record_result`, and `try_switch` after a request that
// another provider served. It stands in for the forwarding loop until that loop exists.
//
//   FaultDriver driver(router, switches, route, providers, {{"p1", faulty.port()}, {"p2", ok.port()}});
//   auto outcomes = driver.wave(io, 32, [&] { faulty.wait_for_requests(32); driver.fire_idle_timers(); });
//   for (const Outcome& o : outcomes) ... o.served_by, o.attempts[i].exchange.blocks ...
//
// An exchange reads a JSON body whole and an event stream block by block through `SseBuffer` (at
// most 64 KiB of unfinished event); a stream that breaks keeps the blocks completed before the
// break and nothing of the broken event. The idle timer of an attempt is an event the caller fires
// (`fire_idle_timers`), never the clock. A request task that is cancelled while it waits records
// no outcome, and dropping its permit frees a probe slot it held.
//
// Header-only: included by the two programs that drive faults, never by the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/value.hpp>

#include "engine/core/async_mutex.h"
#include "engine/core/provider.h"
#include "engine/proxy/app_handle.h"
#include "engine/proxy/error.h"
#include "engine/proxy/resilience/failover_switch.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/proxy/sse.h"
#include "testing/fault_upstream.h"

namespace vevodaz::testing {

// What the driver caps an unfinished event at.
inline constexpr std::size_t kDriverEventLimit = 64 * 1024;

// The healthy provider's stream, split inside a CR LF separator, inside the euro sign and between
// the two LFs of a separator, and the blocks it holds.
inline const std::vector<std::string> kSplitStream = {"event: a\ndata: {\"t\":\"\xE2", "\x82\xAC\"}\r",
                                                      "\n\r\nevent: b\ndata: 2\n", "\n"};
inline const std::vector<std::string> kSplitBlocks = {"event: a\ndata: {\"t\":\"\xE2\x82\xAC\"}", "event: b\ndata: 2"};

// One way an upstream fails, and what a request must see of it.
struct FaultCase {
  std::string name;
  FaultUpstream::Script script;
  bool stalls = false;                 // every attempt waits at the upstream until its idle timer fires
  std::vector<std::string> blocks;     // the event blocks an attempt reads
  bool blocks_may_be_short = false;    // a reset or a stall may come before the client read them all
  std::string error;                   // every attempt's error text (empty: a forwarding failure)
};

inline std::vector<FaultCase> fault_cases() {
  using Script = FaultUpstream::Script;
  const std::string overloaded = R"({"error":{"type":"overloaded_error","message":"busy"}})";
  const std::string slow_down = R"({"error":{"type":"rate_limit_error","message":"slow down"}})";
  return {
      {"5xx", Script::json(503, overloaded), false, {}, false, proxy::ProxyError::upstream(503, overloaded).to_string()},
      {"429", Script::rate_limited(), false, {}, false, proxy::ProxyError::upstream(429, slow_down).to_string()},
      {"reset after the head", Script::sse({"data: a\n\n"}).reset_after(0), false, {}, false, ""},
      {"reset mid-body", Script::json(200, R"({"id":"msg_1","content":[]})").split_at(9).reset_after(1), false, {},
       false, ""},
      {"reset mid-stream", Script::sse({"data: a\n\n", "data: b\n\n"}).reset_after(1), false, {"data: a"}, true, ""},
      {"cut before the last separator", Script::sse({"data: a\n\n", "data: b\n"}).cut_after(2), false, {"data: a"},
       false, ""},
      {"cut inside a character", Script::sse({"data: a\r\n\r\n", "data: \xE2\x82"}).cut_after(2), false, {"data: a"},
       false, ""},
      {"stall mid-stream", Script::sse({"data: a\n\n", "data: b\n\n"}).stall_after_chunks(1, AsyncEvent()), true,
       {"data: a"}, true, proxy::ProxyError::timeout("stream idle").to_string()},
      {"never-ending event", Script::sse({"data: "}).endless(), false, {}, false,
       proxy::ProxyError::upstream_body_too_large(kDriverEventLimit).to_string()},
  };
}

// The mode controller's side of a failover switch: a tool's route, moved only when it changes,
// and the events the switch sent.
class RouteFake final : public proxy::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType, std::string provider_id) override {
    // Let other requests run between the pending check and the switch.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    if (route_ == provider_id) co_return false;
    route_ = std::move(provider_id);
    co_return true;
  }
  std::string route() const {
    std::lock_guard lock(mutex_);
    return route_;
  }
  void reset(std::string route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
    events_.clear();
  }
  std::vector<std::pair<std::string, boost::json::value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::string route_;
  std::vector<std::pair<std::string, boost::json::value>> events_;
};

struct Exchange {
  bool ok = false;
  std::string error;
  std::vector<std::string> blocks;  // complete event blocks, in order
};

struct Attempt {
  std::string provider;
  bool admitted = false;
  bool probe = false;
  Exchange exchange;
  bool recorded = false;  // the health write succeeded
};

struct Outcome {
  std::optional<std::string> served_by;
  std::string error;
  std::vector<Attempt> attempts;
  bool switched = false;
};

namespace fault_driver_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

inline const std::string kRequest =
    "POST /v1/messages HTTP/1.1\r\nHost: upstream\r\ncontent-type: application/json\r\nContent-Length: 15\r\n\r\n"
    "{\"stream\":true}";

inline asio::awaitable<void> read_response(asio::ip::tcp::socket& socket, Exchange& out) {
  using asio::as_tuple;
  using asio::use_awaitable;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [head_ec, head_n] = co_await http::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
  if (head_ec) {
    out.error = proxy::ProxyError::forward_failed(head_ec.message()).to_string();
    co_return;
  }
  const unsigned status = parser.get().result_int();
  const bool stream = std::string_view(parser.get()[http::field::content_type]).starts_with("text/event-stream");
  auto blocks = proxy::sse::SseBuffer::with_max_bytes(kDriverEventLimit);
  std::string body;
  char chunk[1500];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    // What arrived before a break counts; the break is judged after it.
    const std::string_view got(chunk, sizeof chunk - parser.get().body().size);
    if (!stream) {
      body.append(got);
    } else {
      blocks.push_bytes(got);
      while (auto block = blocks.next_block()) out.blocks.emplace_back(*block);
      if (blocks.overflow_count() > 0) {
        out.error = proxy::ProxyError::upstream_body_too_large(kDriverEventLimit).to_string();
        co_return;
      }
    }
    if (ec) {
      out.error = proxy::ProxyError::forward_failed("Failed to read response body: " + ec.message()).to_string();
      co_return;
    }
  }
  if (status >= 400) {
    out.error = proxy::ProxyError::upstream(static_cast<std::uint16_t>(status), body).to_string();
    co_return;
  }
  if (stream) {
    std::string tail = blocks.take_tail();
    if (tail.find_first_not_of(" \t\r\n") != std::string::npos) out.blocks.push_back(std::move(tail));
  }
  out.ok = true;
}

// Closes `socket` when `idle_timer` fires, which ends any read on it at once, including one started
// just after the timer's cancellation of the read went by; a cancelled wait (the read ended first)
// closes nothing.
inline asio::awaitable<void> close_when_idle(asio::ip::tcp::socket& socket, AsyncEvent idle_timer, bool& fired) {
  auto [ec] = co_await idle_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  fired = true;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// One exchange with an upstream on 127.0.0.1; `idle_timer` firing first ends it as a timeout.
inline asio::awaitable<Exchange> exchange(std::uint16_t port, AsyncEvent idle_timer) {
  using asio::as_tuple;
  using asio::use_awaitable;
  Exchange out;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [connect_ec] = co_await socket.async_connect(to, as_tuple(use_awaitable));
  if (connect_ec) {
    out.error = proxy::ProxyError::forward_failed(connect_ec.message()).to_string();
    co_return out;
  }
  auto [write_ec, write_n] = co_await asio::async_write(socket, asio::buffer(kRequest), as_tuple(use_awaitable));
  if (write_ec) {
    out.error = proxy::ProxyError::forward_failed(write_ec.message()).to_string();
    co_return out;
  }
  bool fired = false;
  co_await (read_response(socket, out) || close_when_idle(socket, idle_timer, fired));
  if (fired) {
    out.ok = false;
    out.error = proxy::ProxyError::timeout("stream idle").to_string();
  }
  co_return out;
}

}  // namespace fault_driver_detail

class FaultDriver {
 public:
  // Requests of `app`; `providers` by id (the route fake's route names the current one); `ports`:
  // each provider's upstream on 127.0.0.1. Everything must outlive the driver's requests.
  FaultDriver(proxy::ProviderRouter& router, proxy::FailoverSwitchManager& switches, std::shared_ptr<RouteFake> route,
              std::map<std::string, Provider> providers, std::map<std::string, std::uint16_t> ports,
              AppType app = AppType::Claude)
      : router_(router), switches_(switches), route_(std::move(route)), providers_(std::move(providers)),
        ports_(std::move(ports)), app_(app) {}

  // One request, in the forwarder's order. Throws `operation_aborted` when its task is cancelled.
  boost::asio::awaitable<Outcome> forward_one() {
    namespace asio = boost::asio;
    Outcome out;
    const Provider current = providers_.at(route_->route());
    auto chain = co_await router_.select_providers_with_current(&current, app_, true);
    if (!chain) {
      out.error = chain.error().to_string();
      co_return out;
    }
    for (const Provider& p : *chain) {
      Attempt attempt;
      attempt.provider = p.id;
      proxy::ProviderPermit permit = co_await router_.allow_provider_request(app_, p.id);
      attempt.admitted = permit.allowed;
      attempt.probe = permit.used_half_open_permit;
      if (!permit.allowed) {
        out.attempts.push_back(std::move(attempt));
        continue;
      }
      // Counted strictly inside the time the probe slot is held.
      std::optional<ProbeCount> counted(std::in_place, this, attempt.probe);
      const auto armed = arm_idle_timer();
      AsyncEvent idle_timer = armed.second;
      attempt.exchange = co_await fault_driver_detail::exchange(ports_.at(p.id), idle_timer);
      disarm_idle_timer(armed.first);
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      const bool ok = attempt.exchange.ok;
      std::optional<std::string> error;
      if (!ok) error = attempt.exchange.error;
      const std::string id = p.id;
      counted.reset();
      auto recorded = co_await router_.record_result(id, app_, permit.settle(), ok, error);
      attempt.recorded = recorded.has_value();
      out.attempts.push_back(std::move(attempt));
      if (!ok) continue;
      out.served_by = p.id;
      if (p.id != current.id) {
        const std::string app_name(as_str(app_));
        const std::string name = p.name;
        auto switched = co_await switches_.try_switch(route_, app_name, id, name);
        out.switched = switched && *switched;
      }
      co_return out;
    }
    out.error = "所有供应商都失败";
    co_return out;
  }

  // `n` requests at once on `io`; `meanwhile` runs on the calling thread while they are in flight.
  // Returns when all have ended. A request task that threw counts in `task_failures`.
  std::vector<Outcome> wave(boost::asio::io_context& io, std::size_t n, const std::function<void()>& meanwhile = {}) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
    std::size_t ended = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Each request on its own strand: the io threads run requests in parallel, while the parts of
      // one request (its read racing its idle timer) never run at once.
      boost::asio::co_spawn(boost::asio::make_strand(io), forward_one(), [&](std::exception_ptr e, Outcome o) {
        std::lock_guard lock(mutex);
        if (e) {
          ++task_failures;
        } else {
          outcomes.push_back(std::move(o));
        }
        ++ended;
        cv.notify_all();
      });
    }
    if (meanwhile) meanwhile();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended == n; });
    return outcomes;
  }

  // Fires the idle timer of every exchange in flight; later exchanges get fresh ones.
  void fire_idle_timers() {
    std::map<std::uint64_t, AsyncEvent> armed;
    {
      std::lock_guard lock(timers_mutex_);
      armed.swap(armed_);
    }
    for (auto& [id, t] : armed) t.set();
  }

  // The most probes that were in flight at once since the last reset.
  int probes_max() const { return probes_max_.load(); }
  void reset_probes_max() { probes_max_ = 0; }

  std::atomic<std::size_t> task_failures{0};

 private:
  struct ProbeCount {
    FaultDriver* driver;
    bool on;
    ProbeCount(FaultDriver* d, bool probe) : driver(d), on(probe) {
      if (!on) return;
      const int v = ++driver->probes_now_;
      int seen = driver->probes_max_.load();
      while (v > seen && !driver->probes_max_.compare_exchange_weak(seen, v)) {
      }
    }
    ~ProbeCount() {
      if (on) --driver->probes_now_;
    }
  };

  std::pair<std::uint64_t, AsyncEvent> arm_idle_timer() {
    std::lock_guard lock(timers_mutex_);
    const std::uint64_t id = ++next_timer_;
    return *armed_.emplace(id, AsyncEvent()).first;
  }
  void disarm_idle_timer(std::uint64_t id) {
    std::lock_guard lock(timers_mutex_);
    armed_.erase(id);
  }

  proxy::ProviderRouter& router_;
  proxy::FailoverSwitchManager& switches_;
  std::shared_ptr<RouteFake> route_;
  std::map<std::string, Provider> providers_;
  std::map<std::string, std::uint16_t> ports_;
  AppType app_;
  std::mutex timers_mutex_;
  std::map<std::uint64_t, AsyncEvent> armed_;  // guarded by timers_mutex_: exchanges in flight
  std::uint64_t next_timer_ = 0;               // guarded by timers_mutex_
  std::atomic<int> probes_now_{0};
  std::atomic<int> probes_max_{0};
};

}  // namespace vevodaz::testing
