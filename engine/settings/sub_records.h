// The small records and enumerations that settings.json nests under single keys: which tools are
// shown, how usage is displayed, Codex quota protection, how skills are synced and stored.
//
//   auto apps = settings.visible_apps.value_or(VisibleApps{});   // the default record
//   VZ_TRY_VOID(CodexQuotaProtection::validate(settings.codex_quota_protection));
//
// Each record reads with the engine's record rules (formats/json/record.h): unknown keys are
// ignored, a key given twice or a value of the wrong kind rejects the record, and an array is read
// positionally in the field order below. The field order is also the written key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/formats/json/record_decl.h"

namespace vevodaz::settings {

// Which tools the user-facing tool lists show. A default-constructed record is the one used where
// settings hold no "visibleApps": every tool but Hermes. Reading an object that lacks a key gives
// true for that key, except "hermes" and "omp", which read false (so omp differs between the two).
struct VisibleApps {
  bool claude = true;
  bool claude_desktop = true;
  bool codex = true;
  bool gemini = true;
  bool grokbuild = true;
  bool opencode = true;
  bool openclaw = true;
  bool hermes = false;
  bool pi = true;
  bool omp = true;
  bool mcode = true;
  bool kimi = true;
  bool dsh = true;
  bool agy = true;
  bool copilot = true;
  bool workbuddy = true;
};

// Display preferences for usage and cost figures. The engine stores them and never interprets
// them: texts, list and map keys are kept exactly; the maps are written in byte order of their keys.
struct UsageDisplaySettings {
  std::optional<std::string> currency;
  std::map<std::string, double> exchange_rates;
  std::optional<std::vector<std::string>> sidebar_today_items;
  std::map<std::string, bool> request_log_columns;
  std::optional<std::string> trend_chart_type;
  std::optional<std::string> rate_source;
  std::map<std::string, double> auto_exchange_rates;
  std::optional<std::int64_t> rate_fetched_at;
  std::optional<std::string> rate_provider;
};

// Codex quota protection: whether it is on and the used-percentage thresholds of the five-hour and
// weekly windows. The reader takes any 0..255; `validate` is what limits use to 1..99.
struct CodexQuotaProtection {
  bool enabled = true;
  std::uint8_t five_hour_threshold = 95;
  std::uint8_t weekly_threshold = 98;

  // Succeeds when both thresholds lie in 1..99; else AppError Config
  // "Codex quota protection thresholds must be integers from 1 to 99". `enabled` plays no part.
  [[nodiscard]] static Result<void> validate(const CodexQuotaProtection& record);
};

// How skills are brought into the tools. Written as "auto", "symlink", "copy".
enum class SyncMethod : std::uint8_t { Auto, Symlink, Copy };

// Where skills are stored: the engine's own directory ("vevodaz") or the shared one ("unified").
enum class SkillStorageLocation : std::uint8_t { Vevodaz, Unified };

}  // namespace vevodaz::settings

namespace vevodaz::formats::json {

template <>
struct RecordInfo<settings::VisibleApps> {
  using T = settings::VisibleApps;
  static constexpr std::string_view name = "VisibleApps";
  static constexpr auto fields = std::make_tuple(
      field("claude", &T::claude).defaulted_with([] { return true; }),
      field("claude-desktop", &T::claude_desktop)
          .defaulted_with([] { return true; })
          .alias("claudeDesktop")
          .alias("claude_desktop"),
      field("codex", &T::codex).defaulted_with([] { return true; }),
      field("gemini", &T::gemini).defaulted_with([] { return true; }),
      field("grokbuild", &T::grokbuild).defaulted_with([] { return true; }),
      field("opencode", &T::opencode).defaulted_with([] { return true; }),
      field("openclaw", &T::openclaw).defaulted_with([] { return true; }),
      field("hermes", &T::hermes).defaulted_with([] { return false; }),
      field("pi", &T::pi).defaulted_with([] { return true; }),
      field("omp", &T::omp).defaulted_with([] { return false; }),
      field("mcode", &T::mcode).defaulted_with([] { return true; }),
      field("kimi", &T::kimi).defaulted_with([] { return true; }),
      field("dsh", &T::dsh).defaulted_with([] { return true; }),
      field("agy", &T::agy).defaulted_with([] { return true; }),
      field("copilot", &T::copilot).defaulted_with([] { return true; }),
      field("workbuddy", &T::workbuddy).defaulted_with([] { return true; }));
};

template <>
struct RecordInfo<settings::UsageDisplaySettings> {
  using T = settings::UsageDisplaySettings;
  static constexpr std::string_view name = "UsageDisplaySettings";
  static constexpr auto fields = std::make_tuple(
      field("currency", &T::currency).defaulted().skip_if_none(),
      field("exchangeRates", &T::exchange_rates).defaulted().skip_if_empty(),
      field("sidebarTodayItems", &T::sidebar_today_items).defaulted().skip_if_none(),
      field("requestLogColumns", &T::request_log_columns).defaulted().skip_if_empty(),
      field("trendChartType", &T::trend_chart_type).defaulted().skip_if_none(),
      field("rateSource", &T::rate_source).defaulted().skip_if_none(),
      field("autoExchangeRates", &T::auto_exchange_rates).defaulted().skip_if_empty(),
      field("rateFetchedAt", &T::rate_fetched_at).defaulted().skip_if_none(),
      field("rateProvider", &T::rate_provider).defaulted().skip_if_none());
};

template <>
struct RecordInfo<settings::CodexQuotaProtection> {
  using T = settings::CodexQuotaProtection;
  static constexpr std::string_view name = "CodexQuotaProtection";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted_with([] { return true; }),
      field("fiveHourThreshold", &T::five_hour_threshold).defaulted_with([] { return std::uint8_t{95}; }),
      field("weeklyThreshold", &T::weekly_threshold).defaulted_with([] { return std::uint8_t{98}; }));
};

template <>
struct EnumInfo<settings::SyncMethod> {
  static constexpr std::array<std::pair<settings::SyncMethod, std::string_view>, 3> variants{{
      {settings::SyncMethod::Auto, "auto"},
      {settings::SyncMethod::Symlink, "symlink"},
      {settings::SyncMethod::Copy, "copy"},
  }};
};

template <>
struct EnumInfo<settings::SkillStorageLocation> {
  static constexpr std::array<std::pair<settings::SkillStorageLocation, std::string_view>, 2> variants{{
      {settings::SkillStorageLocation::Vevodaz, "vevodaz"},
      {settings::SkillStorageLocation::Unified, "unified"},
  }};
};

// Compiled once, in sub_records_json.cc.
extern template struct Codec<settings::VisibleApps>;
extern template struct Codec<settings::UsageDisplaySettings>;
extern template struct Codec<settings::CodexQuotaProtection>;
extern template struct Codec<settings::SyncMethod>;
extern template struct Codec<settings::SkillStorageLocation>;

}  // namespace vevodaz::formats::json
