// Writers: the production set of own writers, serving "cursor-byok" (through the cursor-byok
// service) and "vs-code" (VS Code's model file), with each tool's note kept in the notes file.
//
//   std::unique_ptr<OwnWriter> writers = own::writers();
//   auto [config, not_imported] = *ToolConfig::open_here(std::move(writers));
//
// Every other tool gets `Unsupported`, and no note is written for it.
#pragma once

#include <memory>

#include "tool-config/own/cursor.h"
#include "tool-config/own_writer.h"

namespace vevodaz::tool_config::own {

class Writers : public OwnWriter {
 public:
  explicit Writers(CursorByok cursor);

  [[nodiscard]] ToolResult<void> write(const ProviderSpec& spec) override;
  [[nodiscard]] ToolResult<std::optional<Written>> written(Tool tool, std::string_view name) override;
  [[nodiscard]] ToolResult<void> remove(Tool tool, std::string_view name) override;

 private:
  CursorByok cursor_;
};

// Writers with the system's cursor-byok locator, a connect timeout of 2 s and a request
// timeout of 5 s.
std::unique_ptr<OwnWriter> writers();

}  // namespace vevodaz::tool_config::own
