#include "engine/proxy/server/connection_threads.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"

namespace vevodaz::proxy {

namespace asio = boost::asio;

struct ConnectionThreads::Lane {
  // First: it outlives the context, whose destruction drops the leases of connections still there.
  std::atomic<int> open{0};
  // One thread runs it: nothing it does needs to be guarded from another of its handlers.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
};

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::server");
  return l;
}

// Runs the context until it is stopped. Connections catch what their requests throw; anything
// that still escapes a handler is logged and the thread goes on serving the others.
void run_lane(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger()->error("[{}] connection error: {}", "SRV-006", e.what());
    } catch (...) {
      logger()->error("[{}] connection error: {}", "SRV-006", "unknown exception");
    }
  }
}

}  // namespace

ConnectionThreads::ConnectionThreads() = default;

ConnectionThreads::~ConnectionThreads() { stop_and_join(); }

void ConnectionThreads::stop_and_join() {
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

std::expected<std::shared_ptr<ConnectionThreads>, std::string> ConnectionThreads::create(
    unsigned count, const runtime::ThreadStarter& start) {
  std::shared_ptr<ConnectionThreads> threads(new ConnectionThreads());
  const unsigned n = std::max(1U, count);
  for (unsigned i = 0; i < n; ++i) threads->lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : threads->lanes_) {
    Lane* raw = lane.get();
    try {
      raw->thread = start([raw] { run_lane(raw->io); });
    } catch (const std::exception& e) {
      threads->stop_and_join();
      return std::unexpected(fmt::format("无法启动代理连接线程: {}", e.what()));
    }
  }
  return threads;
}

std::expected<std::shared_ptr<ConnectionThreads>, std::string> ConnectionThreads::shared() {
  // Never destroyed: connections may still be served while static destructors run at exit.
  static std::mutex creating;
  static std::shared_ptr<ConnectionThreads>* instance = nullptr;
  std::scoped_lock lock(creating);
  if (instance != nullptr) return *instance;
  const unsigned cores = std::thread::hardware_concurrency();
  auto made = create(std::clamp(cores, 2U, 4U));
  if (!made) return std::unexpected(std::move(made).error());
  instance = new std::shared_ptr<ConnectionThreads>(std::move(*made));
  return *instance;
}

ConnectionThreads::Place ConnectionThreads::place() {
  // Starting from a turning index spreads ties (the usual case: every thread idle) over all threads.
  const std::size_t n = lanes_.size();
  const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed) % n;
  Lane* best = nullptr;
  int fewest = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < n; ++i) {
    Lane* lane = lanes_[(first + i) % n].get();
    const int open = lane->open.load(std::memory_order_relaxed);
    if (open < fewest) {
      fewest = open;
      best = lane;
    }
  }
  best->open.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<void> lease(nullptr, [best](void*) { best->open.fetch_sub(1, std::memory_order_relaxed); });
  return Place{best->io.get_executor(), std::move(lease)};
}

std::vector<int> ConnectionThreads::open_counts() const {
  std::vector<int> counts;
  counts.reserve(lanes_.size());
  for (const auto& lane : lanes_) counts.push_back(lane->open.load(std::memory_order_relaxed));
  return counts;
}

}  // namespace vevodaz::proxy
