// LogRecordedNotifier: tells the front end that request-log rows were written, one
// "usage-log-recorded" event (no payload) per burst of rows.
//
//   auto notifier = std::make_shared<LogRecordedNotifier>(app_handle, Timer::system(), executor);
//   notifier->notify_log_recorded();   // after each written row; returns at once
//
// The first call arms a 200 ms wait on the timer and marks an announcement pending; calls while it
// is pending do nothing. When the wait ends the flag is cleared and the event sent through the
// application handle (a failure is logged as a warning). Without a handle nothing happens.
// Thread-safe; the timer must outlive every pending wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "engine/proxy/app_handle.h"
#include "engine/proxy/forwarder/timer.h"

namespace vevodaz::proxy::usage {

inline constexpr std::string_view kUsageLogRecordedEvent = "usage-log-recorded";
inline constexpr std::chrono::milliseconds kUsageEventDelay{200};

class LogRecordedNotifier {
 public:
  LogRecordedNotifier(std::shared_ptr<AppHandle> app_handle, const forwarder::Timer& timer,
                      boost::asio::any_io_executor executor);

  void notify_log_recorded();

 private:
  struct Shared {
    std::shared_ptr<AppHandle> app_handle;
    const forwarder::Timer* timer;
    std::atomic<bool> pending{false};
  };
  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor executor_;
};

}  // namespace vevodaz::proxy::usage
