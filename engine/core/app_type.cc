/*
 * Holds the static table of names and flags for the tool kinds and turns text into a kind. The
 * lookups index the table by enum value, so its rows must stand in enum order. Parsing normalises
 * the text, then tries the table's names and after them the aliases. A compile-time check ties two
 * of the flags to the header's bit masks.
 */
#include "engine/core/app_type.h"

#include <utility>

#include "engine/core/unicode_text.h"

namespace vevodaz {
namespace {

// The flags after the name are, in order, additive, proxy_config_row, local_route and aggregation.
// The ClaudeDesktop row (false, false, true, true) thus means locally routed and able to
// aggregate, but without a proxy configuration row.
struct Row {
  std::string_view debug;
  AppSpec spec;
};

// One row per kind, in index order.
constexpr std::array<Row, 16> kRows = {{
    {"Claude", {"claude", false, true, true, true}},
    {"ClaudeDesktop", {"claude-desktop", false, false, true, true}},
    {"Codex", {"codex", false, true, true, true}},
    {"Gemini", {"gemini", false, true, true, false}},
    {"GrokBuild", {"grokbuild", false, true, true, false}},
    {"OpenCode", {"opencode", true, false, false, false}},
    {"OpenClaw", {"openclaw", true, false, false, false}},
    {"Hermes", {"hermes", true, false, false, false}},
    {"Pi", {"pi", true, false, false, false}},
    {"Mcode", {"mcode", true, false, false, false}},
    {"Kimi", {"kimi", true, false, false, false}},
    {"Dsh", {"dsh", true, false, false, false}},
    {"Agy", {"agy", false, false, false, false}},
    {"Omp", {"omp", true, false, false, false}},
    {"Copilot", {"copilot", true, false, false, false}},
    {"WorkBuddy", {"workbuddy", true, false, false, false}},
}};

// Accepted names besides the text names themselves. Underscore forms exist only where listed.
constexpr std::pair<std::string_view, AppType> kAliases[] = {
    {"claude_desktop", AppType::ClaudeDesktop},
    {"claudedesktop", AppType::ClaudeDesktop},
    {"grok", AppType::GrokBuild},
    {"grok-build", AppType::GrokBuild},
    {"grok_build", AppType::GrokBuild},
    {"kimi-code", AppType::Kimi},
    {"deepseek-harness", AppType::Dsh},
    {"antigravity", AppType::Agy},
    {"antigravity-cli", AppType::Agy},
    {"oh-my-pi", AppType::Omp},
    {"oh_my_pi", AppType::Omp},
    {"ohmypi", AppType::Omp},
    {"copilot-cli", AppType::Copilot},
    {"github-copilot", AppType::Copilot},
    {"github-copilot-cli", AppType::Copilot},
    {"work-buddy", AppType::WorkBuddy},
    {"work_buddy", AppType::WorkBuddy},
};

// GrokBuild, for example, has index 4 and so bit 0x0010: it must be set in 0x001F (local route)
// and clear in 0xEFE0 (additive). The other two flags have no mask and are not compared.
constexpr bool table_agrees_with_masks() {
  for (AppType app : kAllAppTypes) {
    const AppSpec& s = kRows[index_of(app)].spec;
    if (s.additive != app_type_in(kAdditiveAppTypes, app)) return false;
    if (s.local_route != app_type_in(kLocalRouteAppTypes, app)) return false;
  }
  return true;
}
static_assert(table_agrees_with_masks(), "the kind masks must agree with the descriptor table");

}  // namespace

std::string_view as_str(AppType app) { return kRows[index_of(app)].spec.name; }

std::string_view debug_name(AppType app) { return kRows[index_of(app)].debug; }

AppSpec spec(AppType app) { return kRows[index_of(app)].spec; }

Result<AppType> parse_app_type(std::string_view text) {
  // Names and aliases are stored in lower case, so an exact comparison is enough from here on.
  // "Claude_Desktop" becomes "claude_desktop", misses the text names and matches an alias.
  const std::string name = unicode_lower(trim_unicode_whitespace(text));
  for (AppType app : kAllAppTypes) {
    if (as_str(app) == name) return app;
  }
  for (const auto& [alias, app] : kAliases) {
    if (alias == name) return app;
  }
  // Both texts list the names by hand, so a new kind must be added here as well as to the table.
  return std::unexpected(AppError::localized(
      "unsupported_app",
      fmt::format("不支持的应用标识: '{}'。可选值: claude, claude-desktop, codex, gemini, grokbuild, opencode, "
                  "openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, workbuddy。",
                  name),
      fmt::format("Unsupported app id: '{}'. Allowed: claude, claude-desktop, codex, gemini, grokbuild, opencode, "
                  "openclaw, hermes, pi, mcode, kimi, dsh, agy, omp, copilot, workbuddy.",
                  name)));
}

}  // namespace vevodaz
