// CurlWakeUps: tells a test when the pooled HTTP client's reactor waits for a long deadline (the
// connection's 30 s limit, or the transfer's own deadline when that is shorter) rather than for
// one of curl's short steps, which curl names first (the happy-eyeballs delay, then "at once"). A
// test that sets a long deadline and answers only then sees whether the client returns when the
// answer is in or only when that wake-up comes.
//
//   vevodaz::testing::CurlWakeUps wake_ups(std::chrono::seconds(20));
//   ... a transfer with a 10-minute deadline is in flight ...
//   ASSERT_TRUE(wake_ups.wait());               // a wake-up 20 s or more ahead was set
//   upstream.answer(...);                       // the client must be done well within 20 s
//
// Installs the client's process-wide wake-up seam while it lives: one at a time. Link the proxy
// library (header only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/proxy/upstream/curl_multi.h"

namespace vevodaz::testing {

class CurlWakeUps {
 public:
  explicit CurlWakeUps(std::chrono::milliseconds at_least) : at_least_(at_least) {
    proxy::http_client::detail::set_wake_up_seam_for_testing([this](std::chrono::milliseconds ahead) {
      if (ahead < at_least_) return;
      std::lock_guard lock(mutex_);
      seen_ = true;
      changed_.notify_all();
    });
  }
  ~CurlWakeUps() { proxy::http_client::detail::set_wake_up_seam_for_testing(nullptr); }
  CurlWakeUps(const CurlWakeUps&) = delete;
  CurlWakeUps& operator=(const CurlWakeUps&) = delete;

  // Whether a wake-up at least `at_least` ahead has been set; waits for one up to `bound`, a guard
  // against a client that never sets one, far longer than any machine takes.
  bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return seen_; });
  }

 private:
  const std::chrono::milliseconds at_least_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
};

}  // namespace vevodaz::testing
