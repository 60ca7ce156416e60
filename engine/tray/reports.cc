/*
 * Carries engine events to the tray along two paths that share only the weakly held host and the
 * sources. Problem reports go into the tray's records and are followed by a status check; quota
 * snapshots are compared with the last figures for their account and put into the usage cache. The
 * write comes before the check or refresh is asked for, because that later work reads what was
 * written. Once the host is gone the writes still happen, but nothing is redrawn.
 */
#include "engine/tray/reports.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "engine/core/clock.h"
#include "engine/proxy/resilience/codex_quota_protection.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/tray/records.h"
#include "engine/tray/report/report.h"

namespace vevodaz::tray {
namespace {

using services::subscription::QuotaTier;
using services::subscription::SubscriptionQuota;

class RecordingReceiver final : public report::Receiver {
 public:
  RecordingReceiver(std::weak_ptr<TrayHost> host, RefreshSources sources)
      : host_(std::move(host)), sources_(std::move(sources)) {}

  void attach_failed(AppType app, report::RouteKind kind) override {
    // A route kind other than Aggregation is recorded as Routing.
    records().record_attach_failure(
        app, kind == report::RouteKind::Aggregation ? ResumeMode::Aggregation : ResumeMode::Routing);
    check();
  }
  void switch_done(AppType app, std::optional<std::string_view> failure) override {
    if (failure) {
      records().record_switch_failure(std::string(*failure), app);
    } else {
      records().clear_switch_failures(app);
    }
    check();
  }
  void startup_settled() override {
    records().mark_startup_settled();
    check();
  }

 private:
  TrayRecords& records() { return sources_.status.records ? *sources_.status.records : TrayRecords::process(); }
  void check() {
    if (auto host = host_.lock()) schedule_tray_status_check(host, sources_);
  }

  std::weak_ptr<TrayHost> host_;
  RefreshSources sources_;
};

// What the tray shows of a quota: the tiers' whole percentages and reset times.
bool same_figures(const SubscriptionQuota& a, const SubscriptionQuota& b) {
  // Equal sizes keep the index below in range for both lists.
  if (a.tiers.size() != b.tiers.size()) return false;
  for (std::size_t i = 0; i < a.tiers.size(); ++i) {
    const QuotaTier& x = a.tiers[i];
    const QuotaTier& y = b.tiers[i];
    // 85.2 and 84.9 both round to 85 and count as the same; 84.4 rounds to 84 and does not.
    if (x.name != y.name || x.resets_at != y.resets_at || std::llround(x.utilization) != std::llround(y.utilization))
      return false;
  }
  return true;
}

class QuotaFeed {
 public:
  QuotaFeed(std::weak_ptr<TrayHost> host, std::shared_ptr<services::usage_cache::UsageCache> cache,
            RefreshSources sources)
      : host_(std::move(host)), cache_(std::move(cache)), sources_(std::move(sources)) {}

  void heard(const std::optional<std::string>& account, const proxy::codex_quota::Snapshot& snapshot) {
    if (!cache_) return;
    SubscriptionQuota quota = quota_of_snapshot(snapshot);
    bool changed = false;
    {
      // Held only for the comparison, so no cache or host code runs under it.
      std::lock_guard lock(mutex_);
      // A first snapshot counts as changed. No account is a key of its own, apart from the named
      // ones.
      auto [it, fresh] = shown_.try_emplace(account, quota);
      changed = fresh || !same_figures(it->second, quota);
      if (changed) it->second = quota;
    }
    // The cache is written even when nothing visible changed, so it holds the exact latest
    // figures.
    if (account) {
      cache_->put_codex_oauth(*account, std::move(quota));
    } else {
      cache_->put_subscription(AppType::Codex, std::move(quota));
    }
    if (!changed) return;
    if (auto host = host_.lock()) {
      // The task holds the host itself, not the weak pointer, so the host lives at least until the
      // task has run or is dropped.
      host->run_blocking([host, sources = sources_] { refresh_tray_menu(host, sources); });
    }
  }

 private:
  std::weak_ptr<TrayHost> host_;
  std::shared_ptr<services::usage_cache::UsageCache> cache_;
  RefreshSources sources_;
  std::mutex mutex_;
  std::map<std::optional<std::string>, SubscriptionQuota> shown_;  // guarded by mutex_; by account
};

std::optional<std::string> reset_text(const std::optional<std::int64_t>& reset_at) {
  if (!reset_at) return std::nullopt;
  // Seconds since the Unix epoch: 1'700'000'000 gives 2023-11-14T22:13:20+00:00.
  return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(*reset_at)));
}

}  // namespace

void install_reports(std::weak_ptr<TrayHost> host, const RefreshSources& sources) {
  report::install(std::make_shared<RecordingReceiver>(std::move(host), sources));
}

void install_codex_quota_feed(std::weak_ptr<TrayHost> host, std::shared_ptr<services::usage_cache::UsageCache> cache,
                              const RefreshSources& sources) {
  auto feed = std::make_shared<QuotaFeed>(std::move(host), std::move(cache), sources);
  // The listener shares ownership of the feed, so the remembered figures last as long as it stays
  // installed.
  proxy::codex_quota::set_snapshot_listener(
      [feed](const std::optional<std::string>& account, const proxy::codex_quota::Snapshot& snapshot) {
        feed->heard(account, snapshot);
      });
}

void uninstall_reports() {
  report::install(nullptr);
  proxy::codex_quota::set_snapshot_listener(nullptr);
}

SubscriptionQuota quota_of_snapshot(const proxy::codex_quota::Snapshot& snapshot) {
  SubscriptionQuota quota;
  quota.tool = "codex";
  // True even without a window; the tiers are then empty.
  quota.success = true;
  // Five-hour first: same_figures compares the tiers by position.
  if (snapshot.five_hour) {
    quota.tiers.push_back(QuotaTier{.name = "five_hour", .utilization = snapshot.five_hour->used_percent,
                                    .resets_at = reset_text(snapshot.five_hour->reset_at)});
  }
  if (snapshot.weekly) {
    quota.tiers.push_back(QuotaTier{.name = "seven_day", .utilization = snapshot.weekly->used_percent,
                                    .resets_at = reset_text(snapshot.weekly->reset_at)});
  }
  return quota;
}

}  // namespace vevodaz::tray
