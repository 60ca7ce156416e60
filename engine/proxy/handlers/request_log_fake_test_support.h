// A RequestLog that keeps the rows it is handed, for the handlers' tests.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/usage/request_log.h"

namespace vevodaz::proxy::handlers::test {

class FakeRequestLog final : public usage::RequestLog {
 public:
  // What `resolve_pricing_model_source` answers; an error when unset.
  std::optional<std::string> pricing_source = "response";
  // Makes the writes fail with this database error.
  std::optional<std::string> fail_with;

  Result<std::string> resolve_pricing_model_source(std::string_view app_type) override {
    std::lock_guard lock(mutex_);
    source_reads_.emplace_back(app_type);
    if (!pricing_source) return std::unexpected(AppError::database("no source"));
    return *pricing_source;
  }
  Result<void> log_with_calculation(const usage::UsageRow& row) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return finish(std::unexpected(AppError::database(*fail_with)));
    usage_rows_.push_back(row);
    return finish({});
  }
  Result<void> log_error_with_context(const usage::ErrorRow& row) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return finish(std::unexpected(AppError::database(*fail_with)));
    error_rows_.push_back(row);
    return finish({});
  }

  std::vector<usage::UsageRow> usage_rows() const {
    std::lock_guard lock(mutex_);
    return usage_rows_;
  }
  std::vector<usage::ErrorRow> error_rows() const {
    std::lock_guard lock(mutex_);
    return error_rows_;
  }
  // Completes once the first write has been attempted (for rows written by detached tasks).
  std::shared_future<void> first_write() const { return first_write_; }
  // Blocks until `n` writes (rows of either kind, failed ones included) have been attempted.
  void wait_for_writes(std::size_t n) const {
    std::unique_lock lock(mutex_);
    attempted_changed_.wait(lock, [&] { return attempted_ >= n; });
  }

 private:
  Result<void> finish(Result<void> r) {
    ++attempted_;
    attempted_changed_.notify_all();
    if (!signalled_) {
      signalled_ = true;
      written_.set_value();
    }
    return r;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> source_reads_;
  std::vector<usage::UsageRow> usage_rows_;
  std::vector<usage::ErrorRow> error_rows_;
  std::promise<void> written_;
  std::shared_future<void> first_write_ = written_.get_future().share();
  bool signalled_ = false;
  std::size_t attempted_ = 0;
  mutable std::condition_variable attempted_changed_;
};

}  // namespace vevodaz::proxy::handlers::test
