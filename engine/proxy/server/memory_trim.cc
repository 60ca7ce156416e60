#include "engine/proxy/server/memory_trim.h"

#include <malloc.h>

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/proxy/json_arena.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

// Set when the library loads: arenas are made as threads first allocate, so the cap must come
// before the io and blocking-pool threads run.
[[maybe_unused]] const bool kHeapSetUp = [] {
  set_up_heap();
  return true;
}();

}  // namespace

void release_free_memory() {
  release_kept_arena_blocks();
  ::malloc_trim(0);
}

void set_up_heap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
    // Setting either turns glibc's own adjustment of both off, so both are set.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
  });
}

// A wake-up that may be posted from any thread and is kept until taken (at most one).
struct QuietTrim::Wake {
  explicit Wake(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

QuietTrim::QuietTrim(const asio::any_io_executor& executor, const forwarder::Timer& timer,
                     std::chrono::milliseconds quiet, Release release)
    : timer_(timer),
      quiet_(quiet),
      release_(std::move(release)),
      wake_(std::make_unique<Wake>(executor)),
      stop_(std::make_unique<Wake>(executor)),
      link_(std::make_shared<TrimActivity>()) {
  link_->trim_ = this;
}

QuietTrim::~QuietTrim() {
  // No connection notes on this trim from here on, nor is one still inside `note_activity`.
  std::lock_guard lock(link_->mutex_);
  link_->trim_ = nullptr;
}

void TrimActivity::note() {
  std::lock_guard lock(mutex_);
  if (trim_ != nullptr) trim_->note_activity();
}

void QuietTrim::note_activity() {
  activity_.fetch_add(1);
  // Seen parked after the add: `run` checks the count after parking, so either it sees this
  // request or this sees it parked.
  if (parked_.load()) wake_->channel.try_send(boost::system::error_code());
}

void QuietTrim::stop() { stop_->channel.try_send(boost::system::error_code()); }

asio::awaitable<void> QuietTrim::run() {
  using namespace asio::experimental::awaitable_operators;
  // Named operands: g++ 12 mishandles temporaries built inside a co_await expression.
  auto looping = loop();
  auto stopping = stop_->channel.async_receive(asio::use_awaitable);
  co_await (std::move(looping) || std::move(stopping));
}

asio::awaitable<void> QuietTrim::loop() {
  // Activity noted before the loop started counts as well.
  std::uint64_t released_at = 0;
  for (;;) {
    parked_.store(true);
    if (activity_.load() == released_at) {
      co_await wake_->channel.async_receive(asio::use_awaitable);
    }
    parked_.store(false);
    // A wake-up left over from a request this loop already saw finds nothing new.
    if (activity_.load() == released_at) continue;
    std::uint64_t seen = activity_.load();
    for (;;) {
      co_await timer_.wait_until(timer_.now() + quiet_);
      const std::uint64_t now = activity_.load();
      if (now == seen) break;
      seen = now;
    }
    // Counted before it runs: whoever sees the release's effect also sees it counted.
    releases_.fetch_add(1);
    release_();
    released_at = seen;
  }
}

}  // namespace vevodaz::proxy
