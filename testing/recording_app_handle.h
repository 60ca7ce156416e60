// RecordingAppHandle: an application handle that records what the proxy asks of the desktop.
//
//   auto app = std::make_shared<vevodaz::testing::RecordingAppHandle>();
//   service->set_app_handle(app);
//   ...
//   EXPECT_EQ(app->events().at(0).first, "proxy-official-warning");
//   app->fail_emits_with("window closed");            // later emits fail with this text
//   app->answer_failover_with(false);                  // what record_failover_route answers
//   app->set_engine_state_available(false);            // has_engine_state() answers false
//
// Thread-safe; every record is kept in call order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/app_handle.h"

namespace vevodaz::testing {

class RecordingAppHandle final : public proxy::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    if (emit_failure_) return std::unexpected(*emit_failure_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  void refresh_tray_menu() override {
    std::lock_guard lock(mutex_);
    ++tray_refreshes_;
  }
  void schedule_tray_status_check() override {
    std::lock_guard lock(mutex_);
    ++tray_status_checks_;
  }
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType app, std::string provider_id) override {
    Result<bool> answer = true;
    {
      std::lock_guard lock(mutex_);
      failover_routes_.emplace_back(app, std::move(provider_id));
      answer = failover_answer_;
    }
    co_return answer;
  }

  bool has_engine_state() const override {
    std::lock_guard lock(mutex_);
    return has_engine_state_;
  }
  void set_engine_state_available(bool available) {
    std::lock_guard lock(mutex_);
    has_engine_state_ = available;
  }

  void fail_emits_with(std::string text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
  }
  void answer_failover_with(Result<bool> answer) {
    std::lock_guard lock(mutex_);
    failover_answer_ = std::move(answer);
  }

  std::vector<std::pair<std::string, boost::json::value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int tray_refreshes() const {
    std::lock_guard lock(mutex_);
    return tray_refreshes_;
  }
  int tray_status_checks() const {
    std::lock_guard lock(mutex_);
    return tray_status_checks_;
  }
  std::vector<std::pair<AppType, std::string>> failover_routes() const {
    std::lock_guard lock(mutex_);
    return failover_routes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> emit_failure_;
  Result<bool> failover_answer_ = true;
  bool has_engine_state_ = true;
  std::vector<std::pair<std::string, boost::json::value>> events_;
  int tray_refreshes_ = 0;
  int tray_status_checks_ = 0;
  std::vector<std::pair<AppType, std::string>> failover_routes_;
};

}  // namespace vevodaz::testing
