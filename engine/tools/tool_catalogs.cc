#include "engine/tools/tool_catalogs.h"

#include <memory>
#include <mutex>

#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/codex_config/catalog.h"

namespace vevodaz::tools {

Result<std::vector<mode::stack::ResolvedModelRoute>> StandardToolCatalogs::desktop_routes(
    const Provider& provider) const {
  return claude_desktop_config::stack_desktop_routes(provider);
}

std::vector<std::string> StandardToolCatalogs::codex_slugs(const boost::json::value& settings,
                                                           std::string_view config_text) const {
  return codex_config::codex_published_slugs(settings, config_text);
}

void install_standard_tool_catalogs() {
  static std::once_flag once;
  std::call_once(once, [] { mode::stack::install_tool_catalogs(std::make_shared<StandardToolCatalogs>()); });
}

}  // namespace vevodaz::tools
