// ToolConfig: the tool-access layer's handle, opened once by the desktop shell and kept for the
// life of the application as its `ToolPort`.
//
//   VZ_TRY(auto opened, ToolConfig::open_here(own::writers()));
//   for (const auto& n : opened.not_imported) report(n);   // failed start-up imports
//   ToolPort& port = *opened.config;
//   port.read_statuses();                                   // 17 status objects, in Tool order
//   port.run_apply(plan);                                   // the "vantrel" provider into one tool
//   port.run_disconnect("vs-code");                         // and out again
//
// Cursor and VS Code go to the own writers; every other tool goes to the engine bridge; WorkBuddy
// also passes through the clean-up of entries that earlier versions wrote. Everything is
// synchronous and runs on the caller's thread. The handle has no lock of its own: the shell lets
// one operation run at a time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "tool-config/engine_bridge.h"
#include "tool-config/error.h"
#include "tool-config/install.h"
#include "tool-config/own_writer.h"
#include "tool-config/plan.h"
#include "tool-config/tool_port.h"

namespace vevodaz::tool_config {

// The one provider name this layer writes, finds and removes in every tool.
inline constexpr std::string_view kProviderName = "vantrel";

class ToolConfig;

struct Opened {
  std::unique_ptr<ToolConfig> config;
  std::vector<NotImported> not_imported;  // in tool order
};

class ToolConfig : public ToolPort {
 public:
  // Cancels the engine's background tasks and waits for them before the bridge (and the route
  // runtime they may run on) goes.
  ~ToolConfig() override;

  // This machine's install inputs, then as `open_here_with`.
  [[nodiscard]] static ToolResult<Opened> open_here(std::unique_ptr<OwnWriter> writers);
  // Opens or creates and migrates the engine database (a failure is `Library`), builds the engine
  // state over it, continues as `open_with`, and then restricts the product's data to the user.
  [[nodiscard]] static ToolResult<Opened> open_here_with(std::unique_ptr<OwnWriter> writers, InstallInputs inputs);
  // Runs the bridge's opening step over the state and builds the handle. On failure everything
  // handed in is released.
  [[nodiscard]] static ToolResult<Opened> open_with(std::shared_ptr<AppState> state, std::unique_ptr<OwnWriter> writers,
                                                    InstallInputs inputs);
  // As `open_with`, with the engine bridge given.
  [[nodiscard]] static ToolResult<Opened> open_with_bridge(std::shared_ptr<AppState> state,
                                                           std::unique_ptr<OwnWriter> writers, InstallInputs inputs,
                                                           std::unique_ptr<EngineBridge> bridge);

  // Writes the plan's provider into the plan's tool.
  [[nodiscard]] ToolResult<void> write(const ProviderSpec& spec);
  // Takes the provider called `name` out of the tool.
  [[nodiscard]] ToolResult<void> remove(Tool tool, std::string_view name);
  // What the layer has written into the tool under `name`; none when nothing.
  [[nodiscard]] ToolResult<std::optional<Written>> written(Tool tool, std::string_view name);
  [[nodiscard]] ToolResult<bool> resume_local_route();

  // The status list: one object per tool in `Tool` order; a tool that cannot be read is
  // "unavailable" in its own object and the others are reported normally.
  boost::json::value statuses();
  // Checks the plan, requires the name "vantrel" exactly, then writes.
  [[nodiscard]] ToolResult<void> apply_plan(const boost::json::value& plan);
  // Requires an exact wire name, then removes "vantrel" from that tool.
  [[nodiscard]] ToolResult<void> disconnect(std::string_view tool);

  // ToolPort: plain forwards.
  ToolResult<void> run_apply(const boost::json::value& plan) override { return apply_plan(plan); }
  boost::json::value read_statuses() override { return statuses(); }
  // Reads Codex's live model catalog once, which loads the Codex program's own model list into
  // its process-wide cache when the catalog needs it.
  void prepare_statuses() override;
  ToolResult<void> run_disconnect(std::string_view tool) override { return disconnect(tool); }
  ToolResult<bool> run_resume_local_route() override { return resume_local_route(); }

  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  ToolConfig(InstallInputs inputs, std::shared_ptr<AppState> state, std::unique_ptr<OwnWriter> writers,
             std::unique_ptr<EngineBridge> bridge);

  InstallInputs inputs_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<OwnWriter> writers_;
  std::unique_ptr<EngineBridge> bridge_;
};

}  // namespace vevodaz::tool_config
