// FakeTrayHost: a tray host on a ManualClock that records what the engine tray asks of the desktop.
//
//   auto host = std::make_shared<vevodaz::testing::FakeTrayHost>();
//   host->set_engine_state(state);                     // without one every refresh stops at the lookup
//   host->add_tray_icon("vevodaz");                    // an icon whose menus and images are kept
//   host->add_window("tray-panel");
//   tray::refresh_tray_menu(host, sources);
//   host->clock().advance(std::chrono::milliseconds(250));
//   host->run_due();                                   // deferred tasks whose time has come
//   host->run_blocking_tasks();                        // what went to the blocking pool
//   EXPECT_EQ(host->events().size(), 2u);
//
// Nothing runs on its own: deferred and blocking tasks wait for the test. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/tray/host.h"
#include "testing/manual_clock.h"

namespace vevodaz::testing {

class FakeTrayIcon final : public tray::TrayIcon {
 public:
  std::expected<void, std::string> set_menu(std::vector<tray::TrayEntry> entries) override {
    std::lock_guard lock(mutex_);
    menus_.push_back(std::move(entries));
    return {};
  }
  std::expected<void, std::string> set_image(const tray::TrayImage& image) override {
    std::lock_guard lock(mutex_);
    images_.push_back(image);
    return {};
  }
  std::expected<void, std::string> set_icon_as_template(bool is_template) override {
    std::lock_guard lock(mutex_);
    template_marks_.push_back(is_template);
    return {};
  }
  std::vector<std::vector<tray::TrayEntry>> menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  std::size_t images() const {
    std::lock_guard lock(mutex_);
    return images_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<tray::TrayEntry>> menus_;
  std::vector<tray::TrayImage> images_;
  std::vector<bool> template_marks_;
};

class FakeTrayHost final : public tray::TrayHost {
 public:
  struct Event {
    std::string label;
    std::string event;
    std::chrono::steady_clock::time_point at;
  };

  // ---- Set-up ----
  void set_engine_state(std::shared_ptr<const AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  FakeTrayIcon& add_tray_icon(const std::string& id) {
    std::lock_guard lock(mutex_);
    return *icons_.emplace(id, std::make_unique<FakeTrayIcon>()).first->second;
  }
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }

  // ---- TrayHost ----
  std::shared_ptr<const AppState> engine_state() override {
    std::lock_guard lock(mutex_);
    ++state_lookups_;
    return state_;
  }
  tray::TrayIcon* tray_icon(std::string_view id) override {
    std::lock_guard lock(mutex_);
    icon_lookups_.emplace_back(id);
    auto it = icons_.find(std::string(id));
    return it == icons_.end() ? nullptr : it->second.get();
  }
  std::optional<tray::TrayImage> default_window_icon() override { return std::nullopt; }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event) override {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(std::string(label))) return std::unexpected(std::string("no such window"));
    events_.push_back(Event{std::string(label), std::string(event), clock_.steady_now()});
    return {};
  }
  ManualClock& clock() override { return clock_; }
  void defer(std::chrono::nanoseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    deferred_.push_back({clock_.steady_now() + delay, std::move(task)});
  }
  void run_blocking(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    blocking_.push_back(std::move(task));
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++main_window_shown_;
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    ++quits_;
  }

  // ---- Driving ----
  // Runs the deferred tasks that are due on the clock, in due order. Returns how many ran.
  int run_due() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      std::stable_sort(deferred_.begin(), deferred_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      const auto now = clock_.steady_now();
      while (!deferred_.empty() && deferred_.front().first <= now) {
        due.push_back(std::move(deferred_.front().second));
        deferred_.erase(deferred_.begin());
      }
    }
    for (auto& task : due) task();
    return static_cast<int>(due.size());
  }
  // Runs what was handed to the blocking pool so far. Returns how many ran.
  int run_blocking_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(blocking_);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
  }

  // ---- Records ----
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t deferred() const {
    std::lock_guard lock(mutex_);
    return deferred_.size();
  }
  // The ids tray icons were asked for, in order.
  std::vector<std::string> icon_lookups() const {
    std::lock_guard lock(mutex_);
    return icon_lookups_;
  }
  int state_lookups() const {
    std::lock_guard lock(mutex_);
    return state_lookups_;
  }
  int main_window_shown() const {
    std::lock_guard lock(mutex_);
    return main_window_shown_;
  }
  int quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
  }

 private:
  mutable std::mutex mutex_;
  ManualClock clock_;
  std::shared_ptr<const AppState> state_;
  std::map<std::string, std::unique_ptr<FakeTrayIcon>> icons_;
  std::set<std::string, std::less<>> windows_;
  std::vector<Event> events_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> deferred_;
  std::vector<std::function<void()>> blocking_;
  std::vector<std::string> icon_lookups_;
  int state_lookups_ = 0;
  int main_window_shown_ = 0;
  int quits_ = 0;
};

}  // namespace vevodaz::testing
