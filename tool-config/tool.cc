#include "tool-config/tool.h"

namespace vevodaz::tool_config {
namespace {

struct ToolRow {
  std::string_view wire;
  std::string_view display;
  std::optional<AppType> kind;
};

constexpr std::array<ToolRow, 17> kRows = {{
    {"claude-code", "ClaudeCode", AppType::Claude},
    {"claude-desktop", "ClaudeDesktop", AppType::ClaudeDesktop},
    {"codex", "Codex", AppType::Codex},
    {"gemini", "Gemini", AppType::Gemini},
    {"grok-build", "GrokBuild", AppType::GrokBuild},
    {"open-code", "OpenCode", AppType::OpenCode},
    {"open-claw", "OpenClaw", AppType::OpenClaw},
    {"hermes", "Hermes", AppType::Hermes},
    {"deepseek", "Deepseek", AppType::Dsh},
    {"pi", "Pi", AppType::Pi},
    {"oh-my-pi", "OhMyPi", AppType::Omp},
    {"minimax-code", "MinimaxCode", AppType::Mcode},
    {"kimi-code", "KimiCode", AppType::Kimi},
    {"copilot-cli", "CopilotCli", AppType::Copilot},
    {"work-buddy", "WorkBuddy", AppType::WorkBuddy},
    {"cursor-byok", "CursorByok", std::nullopt},
    {"vs-code", "VsCode", std::nullopt},
}};

const ToolRow& row(Tool tool) { return kRows[static_cast<std::size_t>(tool)]; }

}  // namespace

std::string_view wire_name(Tool tool) { return row(tool).wire; }
std::string_view display_name(Tool tool) { return row(tool).display; }
std::optional<AppType> engine_kind(Tool tool) { return row(tool).kind; }

std::optional<Tool> parse_tool(std::string_view wire) {
  for (Tool tool : kAllTools) {
    if (row(tool).wire == wire) return tool;
  }
  return std::nullopt;
}

}  // namespace vevodaz::tool_config
