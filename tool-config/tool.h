// Tool: the seventeen tools the front end can connect, with their wire and display names and the
// engine tool kind that manages each (none for the two that this layer writes itself).
//
//   auto tool = parse_tool("claude-code");        // Tool::ClaudeCode; exact bytes only
//   wire_name(Tool::VsCode);                      // "vs-code"
//   display_name(Tool::CursorByok);               // "CursorByok" (used inside messages)
//   engine_kind(Tool::Deepseek);                  // AppType::Dsh
//   for (Tool t : kAllTools) { ... }              // status order, "vs-code" last
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/app_type.h"

namespace vevodaz::tool_config {

enum class Tool : std::uint8_t {
  ClaudeCode = 0,
  ClaudeDesktop = 1,
  Codex = 2,
  Gemini = 3,
  GrokBuild = 4,
  OpenCode = 5,
  OpenClaw = 6,
  Hermes = 7,
  Deepseek = 8,
  Pi = 9,
  OhMyPi = 10,
  MinimaxCode = 11,
  KimiCode = 12,
  CopilotCli = 13,
  WorkBuddy = 14,
  CursorByok = 15,
  VsCode = 16,
};

// Every tool in the fixed order of the status list and of the start-up import.
inline constexpr std::array<Tool, 17> kAllTools = {
    Tool::ClaudeCode, Tool::ClaudeDesktop, Tool::Codex,      Tool::Gemini,      Tool::GrokBuild, Tool::OpenCode,
    Tool::OpenClaw,   Tool::Hermes,        Tool::Deepseek,   Tool::Pi,          Tool::OhMyPi,    Tool::MinimaxCode,
    Tool::KimiCode,   Tool::CopilotCli,    Tool::WorkBuddy,  Tool::CursorByok,  Tool::VsCode};

// "claude-code", "claude-desktop", ... "vs-code".
std::string_view wire_name(Tool tool);
// "ClaudeCode", "ClaudeDesktop", ... "VsCode".
std::string_view display_name(Tool tool);
// The tool named by exactly these bytes: no trimming, no case folding.
std::optional<Tool> parse_tool(std::string_view wire);
// The engine kind that manages the tool; none for "cursor-byok" and "vs-code", which this layer
// writes itself.
std::optional<AppType> engine_kind(Tool tool);

}  // namespace vevodaz::tool_config
