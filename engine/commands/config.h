// The configuration directory of a tool, by the tool kind's text name, for the tool-access layer.
//
//   auto dir = commands::config::app_config_dir(" Codex ");   // ~/.codex (trimmed, any case)
//   if (!dir) show(dir.error());                              // the engine error's display text
//
// Each tool kind answers with its own module's directory function, so overrides of the settings
// and the tools' environment variables count exactly as they do for that tool's own files.
// Nothing is created or checked on disk. Callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vevodaz::commands::config {

// The directory of the tool kind `name` names (trimmed, lower-cased, aliases accepted). Errors,
// as display texts: the "unsupported_app" error of a name that is no tool kind; the errors of the
// three directory functions that can fail (Claude Desktop's library, Pi's agent directory, Oh My
// Pi's agent directory when no override is set).
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view name);

}  // namespace vevodaz::commands::config
