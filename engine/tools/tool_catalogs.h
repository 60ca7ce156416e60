// The tool modules' model lists as the stack module reads them (mode::stack::ToolCatalogs):
// Claude Desktop's model routes and the model ids a Codex provider publishes.
//
//   tools::install_standard_tool_catalogs();   // once at start-up, before stack operations run
//
// mode::stack sits below the tool modules, so it asks through this interface; until it is
// installed the stack publishes nothing for Claude Desktop and Codex members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/mode/stack.h"

namespace vevodaz::tools {

class StandardToolCatalogs final : public mode::stack::ToolCatalogs {
 public:
  // claude_desktop_config::configured_proxy_model_routes in the stack's form.
  [[nodiscard]] Result<std::vector<mode::stack::ResolvedModelRoute>> desktop_routes(
      const Provider& provider) const override;
  // codex_config::codex_published_slugs.
  std::vector<std::string> codex_slugs(const boost::json::value& settings, std::string_view config_text) const override;
};

// Installs StandardToolCatalogs as mode::stack's catalogs; the first call does it, later calls
// do nothing (the instance is never replaced under running stack operations).
void install_standard_tool_catalogs();

}  // namespace vevodaz::tools
