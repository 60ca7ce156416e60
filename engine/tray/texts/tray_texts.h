// The engine tray's texts in its eight interface languages, how the language is chosen, and the
// three text helpers every tray line is built with.
//
//   const TrayTexts texts = TrayTexts::current();                  // settings' language, else the desktop's
//   fill(texts.switched_restart, {{"app", "Codex"}, {"name", "Relay"}});
//   fill_label(texts.quota_left, texts.tier_five_hour, {{"value", "80"}});   // "5 小时剩余 80%"
//   truncate_chars("  a very long provider name ...  ", 32);
//   std::string code = tray_language();                            // "de", "zh-TW", or whatever the settings hold
//
// Language codes are "zh", "zh-TW", "en", "ja", "ko", "tr", "ru" and "de". The settings' `language`
// wins as stored; without one the desktop's preferred locale decides (English for a language we
// do not carry, Simplified Chinese when the desktop names none). Any code that is not exactly one of
// the seven others selects the Simplified Chinese texts. Nothing here is cached: a changed setting
// shows the next time texts are asked for.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/app_type.h"

namespace vevodaz::settings {
struct AppSettings;
}

namespace vevodaz::tray {

// One language's texts (compiled in, static) and the quota display choice. Placeholders in braces
// are filled with `fill` / `fill_label`; one a caller leaves unfilled stays as written.
struct TrayTexts {
  std::string_view open_main;
  std::string_view open_website;
  std::string_view lightweight_mode;
  std::string_view quit;
  std::string_view quit_stops_routing;
  std::string_view restart_to_update;  // {version}
  std::string_view projects;
  std::string_view no_project;
  std::string_view mode_direct;
  std::string_view mode_routing;
  std::string_view mode_failover;
  std::string_view stack_default_provider;
  std::string_view stack_default_named;  // {name}
  std::string_view failover_queue_hint;
  std::string_view routing_name;
  std::string_view stack_name;
  std::string_view needs_routing_suffix;
  std::string_view official_not_routed_suffix;
  std::string_view open_app_page;  // {app}
  std::string_view add_provider;
  std::string_view almost_out;
  std::string_view needs_attention;
  std::string_view routing_down;             // {port}
  std::string_view resume_failed;            // {app} {mode}
  std::string_view switch_failed;            // {app} {reason}
  std::string_view more_problems;            // {count}
  std::string_view switched_restart;         // {app} {name}
  std::string_view default_changed_restart;  // {app} {name}
  std::string_view project_applied;          // {name} {app}
  std::string_view tier_five_hour;
  std::string_view tier_weekly;
  std::string_view tier_fable;
  std::string_view tier_monthly;
  std::string_view tier_thirty_day;
  std::string_view tier_credits;
  std::string_view tier_pro;
  std::string_view tier_flash;
  std::string_view tier_flash_lite;
  std::string_view tier_premium;
  std::string_view quota_left;     // {label} {value} {labelSp}
  std::string_view quota_used;     // {label} {value} {labelSp}
  std::string_view quota_used_up;  // {label} {labelSp}
  std::string_view balance;        // {value}
  std::string_view plan_expired;
  std::string_view used_amount;  // {value}
  std::string_view quota_unavailable;
  std::string_view quota_login_expired;
  std::string_view quota_token_pending;
  std::string_view quota_resets;     // {label} {when} {labelSp}
  std::string_view quota_resets_at;  // {label} {when} {labelSp}
  // strftime pattern of a reset date: "%-d"/"%-m" unpadded, "%d"/"%m" padded, "%b" English month.
  std::string_view reset_date_format;
  // Quota lines show the used share instead of the remaining one (settings `quotaDisplay` "used").
  bool show_used = false;

  // The texts for the process-wide settings: their language (as `tray_language`) and quota
  // display. Never fails; builds a fresh record each call.
  static TrayTexts current();
  // The texts for a settings record, with `system_language` standing in for the desktop's when
  // the record names no language.
  static TrayTexts for_settings(const settings::AppSettings& settings, std::string_view system_language);
  // The texts of a language code, compared exactly: "zh-TW", "en", "ja", "ko", "tr", "ru", "de"
  // select their own; any other code (including "zh-tw", "en-US" and "") Simplified Chinese.
  static TrayTexts for_language(std::string_view code, bool show_used = false);
};

// The interface language: the settings' `language` as stored (not trimmed or checked), else
// `detect_system_tray_language()`. Takes the settings store's read lock only to copy the record.
std::string tray_language();

// The language code of the desktop's preferred locale (platform::preferred_locale), one of the
// eight codes.
std::string_view detect_system_tray_language();
// The same for a given locale name: none or "" gives "zh"; "zh-Hant-TW", "zh-HK", ... give "zh-TW";
// "de-AT" gives "de"; a language we do not carry, or one written with "_", gives "en".
std::string_view tray_language_for_locale(std::optional<std::string_view> locale);

// The tool's name as the tray shows it in every language ("Claude Code", "Gemini CLI", ...).
std::string_view app_display_name(AppType app);

using FillPair = std::pair<std::string_view, std::string_view>;

// Replaces every "{key}" with its value, pair by pair in order (a value holding a later pair's
// placeholder is filled by that pair too). Keys that do not occur change nothing.
std::string fill(std::string_view text, std::initializer_list<FillPair> pairs);

// `fill` with "{labelSp}" (the label, plus one space when it ends in an ASCII letter or digit; empty
// for an empty label), then "{label}", then the extra pair.
std::string fill_label(std::string_view text, std::string_view label, std::optional<FillPair> extra = std::nullopt);

// The text trimmed of Unicode white space; when it then has more than `max_chars` characters, its
// first `max_chars - 1` followed by "…", so exactly `max_chars` (max_chars > 0).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace vevodaz::tray
