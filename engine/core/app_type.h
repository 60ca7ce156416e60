// AppType: the sixteen tool kinds whose configuration the engine manages.
//
//   VZ_TRY(AppType app, parse_app_type(" Claude_Desktop "));   // AppType::ClaudeDesktop
//   as_str(app);                                               // "claude-desktop"
//   fmt::format("{}", app);                                    // "claude-desktop"
//   if (spec(app).local_route) { ... }
//   if (app_type_in(kAdditiveAppTypes, app)) { ... }
//
// The index order is fixed and stored nowhere else: sets of kinds are bit masks over it, so a new
// kind goes at the end. The text name (`as_str`) is what the database's app_type columns hold and
// what the front end exchanges; parsing also accepts a few aliases, which never come back out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "engine/core/error.h"

namespace vevodaz {

enum class AppType : std::uint8_t {
  Claude = 0,
  ClaudeDesktop = 1,
  Codex = 2,
  Gemini = 3,
  GrokBuild = 4,
  OpenCode = 5,
  OpenClaw = 6,
  Hermes = 7,
  Pi = 8,
  Mcode = 9,
  Kimi = 10,
  Dsh = 11,
  Agy = 12,
  Omp = 13,
  Copilot = 14,
  WorkBuddy = 15,
};

// Every kind, in index order.
inline constexpr std::array<AppType, 16> kAllAppTypes = {
    AppType::Claude,  AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini, AppType::GrokBuild, AppType::OpenCode,
    AppType::OpenClaw, AppType::Hermes,       AppType::Pi,    AppType::Mcode,  AppType::Kimi,      AppType::Dsh,
    AppType::Agy,     AppType::Omp,           AppType::Copilot, AppType::WorkBuddy};

// How the provider service and the mode controller handle one kind.
struct AppSpec {
  std::string_view name;  // the text name, static
  // The tool keeps a catalog of several providers; adding or switching writes one catalog entry.
  // False: the tool's live files hold exactly one provider and switching rewrites it.
  bool additive;
  // The tool has its own row in the database's per-tool proxy configuration table.
  bool proxy_config_row;
  // The tool can be taken over by the local proxy (proxy mode).
  bool local_route;
  // The tool can run in aggregation (stack) mode.
  bool aggregation;
};

// The index of a kind in the fixed order (0..15).
constexpr std::size_t index_of(AppType app) { return static_cast<std::size_t>(app); }

// The static text name: "claude", "claude-desktop", ... "workbuddy".
std::string_view as_str(AppType app);
// The variant name for debugging: "ClaudeDesktop", "GrokBuild", "WorkBuddy", ...
std::string_view debug_name(AppType app);
// The static descriptor of a kind; no allocation.
AppSpec spec(AppType app);

// Parses a kind from its text name or an accepted alias, after trimming Unicode white space and
// full Unicode lower-casing. Any other text fails with the localized error "unsupported_app",
// whose texts quote the trimmed, lower-cased input.
[[nodiscard]] Result<AppType> parse_app_type(std::string_view text);

// Sets of kinds as bit masks over the index order.
using AppTypeMask = std::uint16_t;
constexpr AppTypeMask app_type_bit(AppType app) { return static_cast<AppTypeMask>(1u << index_of(app)); }
constexpr bool app_type_in(AppTypeMask mask, AppType app) { return (mask & app_type_bit(app)) != 0; }
// The kinds whose `spec().additive` is true.
inline constexpr AppTypeMask kAdditiveAppTypes = 0xEFE0;
// The kinds whose `spec().local_route` is true: the direct tools.
inline constexpr AppTypeMask kLocalRouteAppTypes = 0x001F;

}  // namespace vevodaz

template <>
struct fmt::formatter<vevodaz::AppType> : fmt::formatter<std::string_view> {
  auto format(vevodaz::AppType app, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vevodaz::as_str(app), ctx);
  }
};
