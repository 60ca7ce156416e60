/*
 * Reads and changes the default model and the MCP server entries in OpenCode's configuration. Each
 * change is a small lambda on the root object, run inside edit_config, which does the locking,
 * loading and saving. The getter loads the file by itself.
 */
#include "engine/tools/opencode_config/model_mcp.h"

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/opencode_config/document.h"

namespace vevodaz::opencode_config {

namespace json = boost::json;

Result<std::optional<std::string>> get_default_model() {
  VZ_TRY(auto path, get_opencode_config_path());
  VZ_TRY(json::value root, read_opencode_config_from_path(path));
  const auto* model = root.as_object().if_contains("model");
  if (!model || !model->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(model->get_string()));
}

Result<void> set_default_model(std::string_view text) {
  const std::string model(trim_unicode_whitespace(text));
  const auto slash = model.find('/');
  // Only the first slash divides: in "openrouter/anthropic/claude" it is at index 10 and the rest
  // is the model. The npos test comes first because npos + 1 wraps to 0.
  if (slash == std::string::npos || slash == 0 || slash + 1 == model.size()) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("OpenCode model must be \"<provider>/<model>\": {}", model)));
  }
  return edit_config([&](json::object& root) -> Result<void> {
    root["model"] = model;
    return {};
  });
}

Result<void> set_mcp_server(std::string_view name, const json::value& entry) {
  return edit_config([&](json::object& root) -> Result<void> {
    auto* mcp = root.if_contains("mcp");
    if (!mcp || !mcp->is_object()) {
      if (mcp) log::get("opencode_config")->warn("OpenCode 的 MCP 服务配置格式有误，将清空原有 MCP 服务配置，再保存当前服务");
      root["mcp"] = json::object();
      // Looked up again, since the old pointer is null when "mcp" was absent.
      mcp = root.if_contains("mcp");
    }
    mcp->as_object()[name] = entry;
    return {};
  });
}

Result<void> remove_mcp_server(std::string_view name) {
  return edit_config([&](json::object& root) -> Result<void> {
    // Keeps the order of the remaining servers; a plain erase would move the last one into the
    // gap.
    if (auto* mcp = root.if_contains("mcp"); mcp && mcp->is_object()) mcp->get_object().stable_erase(name);
    return {};
  });
}

}  // namespace vevodaz::opencode_config
