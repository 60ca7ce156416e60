// EngineBridge: how the tool-access layer reaches the fifteen tools the engine manages: the
// start-up import, writing a plan's provider, finding it again, taking it out, and resuming the
// local route. `ToolConfig` talks to the engine only through this interface.
//
//   auto bridge = engine_bridge(state, local_route());   // tool-config/vevodaz.h
//   VZ_TRY(auto found, bridge->written(Tool::Codex, AppType::Codex, "vantrel"));
//
// The production bridge (`engine_bridge`, tool-config/vevodaz.h) goes through the provider
// service for the kinds it connects and answers every other kind from the stored provider rows,
// refusing its changes; tests hand `ToolConfig` a bridge of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "tool-config/error.h"
#include "tool-config/own_writer.h"
#include "tool-config/plan.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

// A tool whose existing configuration failed to import while the handle was opened.
struct NotImported {
  AppError error;
  Tool tool;
};

class EngineBridge {
 public:
  virtual ~EngineBridge() = default;
  // The opening step: the start-up import of the tools the engine asks for, then the seeding of
  // the official provider rows. Failed imports come back as the list, in tool order.
  [[nodiscard]] virtual ToolResult<std::vector<NotImported>> open() = 0;
  // Whether this bridge can carry out a write of `spec` (or, with no spec, a removal) for the
  // tool at all. Asked before anything is touched, so a refusal changes nothing.
  [[nodiscard]] virtual ToolResult<void> can_change(const ProviderSpec* spec, Tool tool, AppType kind) = 0;
  [[nodiscard]] virtual ToolResult<void> write(AppType kind, const ProviderSpec& spec) = 0;
  [[nodiscard]] virtual ToolResult<void> remove(Tool tool, AppType kind, std::string_view name) = 0;
  [[nodiscard]] virtual ToolResult<std::optional<Written>> written(Tool tool, AppType kind, std::string_view name) = 0;
  // True when a local route was resumed, false when none was active.
  [[nodiscard]] virtual ToolResult<bool> resume_local_route() = 0;
};

}  // namespace vevodaz::tool_config
