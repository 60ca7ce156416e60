// TessaryPort: the shell's one handle on the tool-access layer, and the three tool-access commands.
//
//   auto opened = TessaryPort::open(to_page);              // at start-up, on the main thread
//   auto port = std::make_shared<TessaryPort>(std::move(opened->port));
//   tessary::BlockingPool pool;
//   tessary::off_the_ui_thread(pool, port, [](TessaryPort& p) { return p.statuses(); },
//                              [](tessary::Outcome r) { /* on a pool thread: answer the call */ });
//
// Every `ToolPort` operation runs under the port's one mutex, on a blocking-pool thread, never on
// the UI thread; only a status read's preparation (`ToolPort::prepare_statuses`) runs before it. A failure that escapes an operation leaves the lock broken for good: that call
// answers "tool config task did not finish" and every later one "tool config port lock is poisoned".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "tool-config/tool_port.h"

namespace vevodaz::tray {
class TrayHost;
}

namespace vevodaz::desktop {

namespace tessary {

// {"code": code, "message": message}, in that key order.
boost::json::value wire(std::string_view code, std::string_view message);

inline constexpr std::string_view kPoisoned = "tool config port lock is poisoned";
inline constexpr std::string_view kUnavailable = "tool config port is unavailable";
inline constexpr std::string_view kDidNotFinish = "tool config task did not finish";

}  // namespace tessary

// A result of a port operation: a JSON value (null for operations without one) or a wire error.
using WireResult = std::expected<boost::json::value, boost::json::value>;

class TessaryPort {
 public:
  TessaryPort() = default;  // empty: every operation answers "tool config port is unavailable"
  explicit TessaryPort(std::unique_ptr<tool_config::ToolPort> port) : port_(std::move(port)) {}

  // Where the engine's events for the page go (the window's emit; callable from any thread).
  using PageEmit = std::function<void(std::string_view event, const boost::json::value& payload)>;

  struct Opened;
  // Opens the tool-access layer with its own writers and gives the engine's proxy service the
  // shell's application handle: the proxy's events ("provider-switched", "proxy-loopback-hijacked",
  // ...) reach the page through `to_page`, its tray refreshes and status checks reach the engine
  // tray on `tray` (none: dropped), and a failover's new route is recorded by the mode controller.
  // The engine error on failure.
  static std::expected<Opened, tool_config::ToolConfigError> open(PageEmit to_page,
                                                                  std::shared_ptr<tray::TrayHost> tray = nullptr);

  WireResult statuses();
  WireResult apply(const boost::json::value& plan);
  WireResult disconnect(std::string_view tool);
  // true when a route was resumed, false when there was none.
  WireResult resume_local_route();

  bool has_port() const;

 private:
  WireResult locked(const std::function<WireResult(tool_config::ToolPort&)>& op);

  std::mutex mutex_;
  bool broken_ = false;                          // guarded by mutex_
  std::unique_ptr<tool_config::ToolPort> port_;  // guarded by mutex_; set once, at construction
};

struct NotImportedLine {
  std::string tool;    // the tool's variant name, "ClaudeCode"
  std::string reason;  // the engine error's display text
};

struct TessaryPort::Opened {
  std::unique_ptr<tool_config::ToolPort> port;
  std::shared_ptr<AppState> engine;  // the engine state behind `port`
  std::vector<NotImportedLine> not_imported;
};

namespace tessary {

class BlockingPool;

// Runs `job` on the pool with one more reference to the port and hands the outcome to `done` on
// the pool thread. A job that throws yields ("tool_config_failed", "tool config task did not finish").
// Jobs given the same non-empty `queue` (the tool's wire name: one queue per tool) run one after
// another in the order they were handed in, so a disconnect sent right after an import of the
// same tool comes after it; jobs without a queue, or of other queues, run side by side.
void off_the_ui_thread(BlockingPool& pool, std::shared_ptr<TessaryPort> port,
                       std::function<WireResult(TessaryPort&)> job, std::function<void(WireResult)> done,
                       std::string_view queue = {});

// The blocking pool for tool-access work (asio::thread_pool underneath). Destroying it waits for
// the queued and running jobs; destroyed by one of its own jobs, it cannot wait for itself and lets
// its threads end after that job returned.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads = 4);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void post(std::function<void()> fn);
  // Like `post`, but the functions posted under one `queue` name run one at a time, in the order
  // posted (a strand per name); they wait in the queue without holding a pool thread.
  void post_in_order(std::string_view queue, std::function<void()> fn);
  // Waits for queued and running work; used by tests only (the application ends without it).
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
}  // namespace vevodaz::desktop
