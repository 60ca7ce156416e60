// Claude Desktop: the model-id vocabulary shared by direct mode, the gateway's model routes, the
// per-request model mapping and the import-link reader.
//
//   claude_desktop_config::is_claude_safe_model_id(" Claude-Opus-4-8 ");   // true
//   claude_desktop_config::claude_role_keyword("claude-3-5-haiku");        // "haiku"
//   claude_desktop_config::claude_role_rank("claude-fable-5");             // 2
//   claude_desktop_config::is_mimo_identifier("https://api.xiaomimimo.com"); // true
//
// Claude Desktop only offers and sends ids shaped like Anthropic's own models and groups them by
// family; these pure functions say which ids it takes as they are and how families are ordered.
// Every comparison is on the ASCII-lower-cased text (other characters compare as they are).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/core/error.h"

namespace vevodaz::claude_desktop_config {

// One family and the Claude-safe id that stands for it, in listing position order.
struct RoleDefaultModel {
  std::string_view keyword;
  std::string_view model_id;
};
inline constexpr std::array<RoleDefaultModel, 4> kRoleDefaultModels = {{
    {"sonnet", "claude-sonnet-5"},
    {"opus", "claude-opus-5"},
    {"haiku", "claude-haiku-4-5"},
    {"fable", "claude-fable-5"},
}};

// True when the id, trimmed and lower-cased, has no "[1m]" marker and is "claude-" or
// "anthropic/claude-" followed by "sonnet-", "opus-", "haiku-" or "fable-" and at least one more
// character.
bool is_claude_safe_model_id(std::string_view id);
// The first of "opus", "haiku", "fable", "sonnet" that the lower-cased (untrimmed) text contains,
// in that order; none when it holds none of them.
std::optional<std::string_view> claude_role_keyword(std::string_view text);
// The listing rank of the text's family: sonnet 0, opus 1, fable 2, haiku 3, no family 4.
int claude_role_rank(std::string_view text);
// True when the lower-cased text contains "mimo" (model ids and base URLs alike).
bool is_mimo_identifier(std::string_view text);

// Claude Desktop's configuration library, where its gateway profiles lie: "Claude-3p/configLibrary"
// in the application-support directory (on Linux $XDG_CONFIG_HOME, default ~/.config; see
// platform/paths.h). Fails with the configuration error "无法确定 Claude Desktop 的应用支持目录"
// only when the system knows no home directory at all.
[[nodiscard]] Result<std::filesystem::path> get_config_library_path();

}  // namespace vevodaz::claude_desktop_config
