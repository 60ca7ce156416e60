// A RequestLog that passes every call to another one (the real, priced request log) and counts the
// writes, so a test can wait for the rows that detached usage tasks write.
//
//   auto log = std::make_shared<usage::test::CountedRequestLog>(std::make_shared<usage::UsageLogger>(db, nullptr));
//   options.request_log = log;
//   ... one request ...
//   log->wait_for(1);                                     // its row is in the database now
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine/proxy/usage/request_log.h"

namespace vevodaz::proxy::usage::test {

class CountedRequestLog final : public RequestLog {
 public:
  explicit CountedRequestLog(std::shared_ptr<RequestLog> inner) : inner_(std::move(inner)) {}

  Result<std::string> resolve_pricing_model_source(std::string_view app_type) override {
    return inner_->resolve_pricing_model_source(app_type);
  }
  Result<void> log_with_calculation(const UsageRow& row) override { return counted(inner_->log_with_calculation(row)); }
  Result<void> log_error_with_context(const ErrorRow& row) override {
    return counted(inner_->log_error_with_context(row));
  }

  // Blocks until `n` writes (failed ones included) have returned.
  void wait_for(std::size_t n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writes_ >= n; });
  }
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  Result<void> counted(Result<void> r) {
    std::lock_guard lock(mutex_);
    ++writes_;
    changed_.notify_all();
    return r;
  }
  std::shared_ptr<RequestLog> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t writes_ = 0;
};

}  // namespace vevodaz::proxy::usage::test
