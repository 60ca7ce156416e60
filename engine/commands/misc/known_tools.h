// The command-line tools the engine knows how to find, probe and run, by tool id.
//
//   if (const KnownTool* tool = known_tool("codex")) tool->display_name;   // "Codex"
//
// Tool ids are discovery's own names ("grok", "mcode", ...), not the `AppType` text names. Only an
// exact id of this table ever reaches a shell command line or a program search: discovery, the
// version probe and detected-tool runs refuse every other name before a child starts.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace vevodaz::commands::misc {

struct KnownTool {
  std::string_view id;
  std::string_view display_name;
  // Appended to the tool's npm install command line: empty, or beginning with a space.
  std::string_view npm_install_args;
  std::span<const std::string_view> extra_words;
  std::optional<std::string_view> npm_package;
  // The arguments of the tool's own update command.
  std::optional<std::string_view> self_update_args;
  bool flag;
};

namespace detail {
inline constexpr std::string_view kClaudeExtraWords[] = {"next"};
}  // namespace detail

// The fourteen known tools, in this order.
inline constexpr std::array<KnownTool, 14> TOOLS = {{
    {"claude", "Claude Code",
     " --ignore-scripts=false --include=optional --allow-scripts=@anthropic-ai/claude-code",
     detail::kClaudeExtraWords, "@anthropic-ai/claude-code", "update", true},
    {"codex", "Codex", "", {}, "@openai/codex", "update", true},
    {"gemini", "Gemini CLI", "", {}, "@google/gemini-cli", std::nullopt, true},
    {"grok", "Grok Build", " --ignore-scripts=false --include=optional --allow-scripts=@xai-official/grok", {},
     "@xai-official/grok", "update", true},
    {"opencode", "OpenCode", " --ignore-scripts=false --include=optional --allow-scripts=opencode-ai", {},
     "opencode-ai", "upgrade", true},
    {"openclaw", "OpenClaw", "", {}, "openclaw", "update --yes", true},
    {"hermes", "Hermes", "", {}, std::nullopt, "update", true},
    {"pi", "Pi", "", {}, "@earendil-works/pi-coding-agent", std::nullopt, true},
    {"mcode", "MiniMax Code",
     " --ignore-scripts=false --include=optional \"--allow-scripts=@minimax-ai/code,better-sqlite3\"", {},
     "@minimax-ai/code", std::nullopt, true},
    {"kimi", "Kimi Code", "", {}, "@moonshot-ai/kimi-code", "upgrade --yes", true},
    {"dsh", "DeepSeek Harness", " --engine-strict", {}, "@deepseek-ai/dsh", std::nullopt, true},
    {"agy", "Antigravity CLI", "", {}, std::nullopt, "update", true},
    {"omp", "Oh My Pi", "", {}, "@oh-my-pi/pi-coding-agent", "update", false},
    {"copilot", "GitHub Copilot CLI", "", {}, "@github/copilot", std::nullopt, true},
}};

// The row whose id equals `id` exactly (no trimming, case-sensitive); nullptr for any other text.
const KnownTool* known_tool(std::string_view id);

}  // namespace vevodaz::commands::misc
