// OwnWriter: the writers this layer implements itself instead of going through the engine
// (Cursor, VS Code and the notes file in production), and `Written`, what a writer finds of the
// layer's provider in one tool.
//
//   std::unique_ptr<OwnWriter> writers = own::writers();
//   VZ_TRY(auto found, writers->written(Tool::VsCode, "vantrel"));
//   if (found && found->in_use) { ... }
//
// Every operation answers a tool it has no writer for with `Unsupported`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tool-config/error.h"
#include "tool-config/plan.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

// The layer's provider as found in one tool. No `Written` at all means nothing is written there.
struct Written {
  std::optional<std::string> note;  // the note the import plan carried
  bool in_use = false;              // the tool currently uses that provider
  friend bool operator==(const Written&, const Written&) = default;
};

class OwnWriter {
 public:
  virtual ~OwnWriter() = default;
  // Writes the plan into the tool it names.
  [[nodiscard]] virtual ToolResult<void> write(const ProviderSpec& spec) = 0;
  // What the tool holds of the provider called `name`; none when nothing.
  [[nodiscard]] virtual ToolResult<std::optional<Written>> written(Tool tool, std::string_view name) = 0;
  // Takes the provider called `name` out of the tool.
  [[nodiscard]] virtual ToolResult<void> remove(Tool tool, std::string_view name) = 0;
};

}  // namespace vevodaz::tool_config
