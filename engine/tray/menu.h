// The engine tray's menu as a plain tree of entries: problems and feedback, the main window, one
// submenu per shown tool (its providers by routing mode, quota note, projects), lightweight mode,
// the website and quit. The desktop turns the tree into native menus (TrayIcon::set_menu); the ids
// are the contract with whoever handles a selection (engine/tray/actions.h for those the engine acts on).
//
//   std::vector<TrayEntry> menu = menu_entries(texts, status, /*lightweight=*/false, clock.utc_now());
//   for (const TrayEntry& e : menu) show(e.kind, e.id, e.text);
//
// Everything here is a pure function of its arguments: no settings, database or lock is touched.
// Labels are the tray's own texts and provider or project names as written; a desktop shows them
// verbatim (no mnemonics, no markup).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/tray/status.h"
#include "engine/tray/texts/quota_lines.h"
#include "engine/tray/texts/tray_texts.h"

namespace vevodaz::tray {

// One menu entry. `Item` and `Check` use id, text, enabled (and checked); `Submenu` uses id, text
// (its title), children and tool, and is always enabled; `Separator` uses nothing.
struct TrayEntry {
  enum class Kind : std::uint8_t { Item = 0, Check = 1, Separator = 2, Submenu = 3 };
  Kind kind = Kind::Item;
  std::string id{};
  std::string text{};
  bool enabled = true;
  bool checked = false;
  std::vector<TrayEntry> children{};
  std::optional<AppType> tool{};

  // An enabled plain item.
  static TrayEntry item(std::string id, std::string text);
  static TrayEntry disabled(std::string id, std::string text);
  static TrayEntry check(std::string id, std::string text, bool enabled, bool checked);
  static TrayEntry separator();
  static TrayEntry submenu(std::string id, std::string title, std::vector<TrayEntry> children,
                           std::optional<AppType> tool);
  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};

// Ids the engine itself acts on when chosen.
inline constexpr std::string_view kShowMainId = "show_main";
inline constexpr std::string_view kQuitId = "quit";

// The whole menu, top level in order: the first two problems (and "nav:main" for the rest), the
// feedback, a separator when either was shown, "show_main", a ready update, a separator, the tools
// (a separator after them when there are any), "lightweight_mode", a separator, "open_website",
// "quit". `now` is the build time the quota notes are measured against (in the zone `utc_offset`
// gives).
std::vector<TrayEntry> menu_entries(const TrayTexts& texts, const TrayStatus& status, bool lightweight,
                                    std::chrono::system_clock::time_point now,
                                    const UtcOffsetAt& utc_offset = local_utc_offset);

// A tool's entry: "nav:add:{tool}" when it has no providers, else its submenu "submenu_{tool}".
TrayEntry app_entry(const TrayTexts& texts, const AppSnapshot& app, std::chrono::system_clock::time_point now,
                    const UtcOffsetAt& utc_offset = local_utc_offset);
// The submenu title: display name, routing or aggregation name, current provider, then attention
// or the quota lines (with `almost_out` when the smallest remaining share is above 0 and below 20).
std::string app_row_title(const TrayTexts& texts, const AppSnapshot& app);
// The submenu content: header, provider rows by mode, quota note, projects, the tool's page.
std::vector<TrayEntry> app_children(const TrayTexts& texts, const AppSnapshot& app,
                                    std::chrono::system_clock::time_point now,
                                    const UtcOffsetAt& utc_offset = local_utc_offset);
// Labels of the rows shown, in order: the name shortened to 32 characters; rows whose trimmed full
// names are equal are told apart by their detail ("{} · {}") or their place in the group ("{} #{}").
std::vector<std::string> row_labels(const std::vector<const ProviderEntry*>& rows);

}  // namespace vevodaz::tray
