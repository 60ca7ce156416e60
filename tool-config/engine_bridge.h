// EngineBridge: how the tool-access layer reaches the fifteen tools the engine manages: the
// start-up import, writing a plan's provider, finding it again, taking it out, and resuming the
// local route. `ToolConfig` talks to the engine only through this interface.
//
//   auto bridge = stored_rows_bridge(state);            // until the provider service exists
//   VZ_TRY(auto found, bridge->written(Tool::Codex, AppType::Codex, "vantrel"));
//
// `stored_rows_bridge` answers statuses from the provider rows the database holds and refuses
// every change with `Unsupported` ("<tool> has no writer yet"); the engine bridge over the
// provider service replaces it without any change to `ToolConfig`.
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

// The bridge that answers from the engine database alone: no start-up import (the official
// provider rows are still seeded once), no route; `written` reports the note of the first of the
// tool's providers named `name` and whether one of them is the tool's current provider. A change
// is refused: a plan without a model for a tool that needs one with `ModelRequired`, everything
// else with `Unsupported`.
std::unique_ptr<EngineBridge> stored_rows_bridge(std::shared_ptr<AppState> state);

}  // namespace vevodaz::tool_config
