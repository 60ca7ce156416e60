// Tool installation detection: a tool counts as installed when its own configuration or data
// directory exists, or (for a command-line tool) when its program is an executable file in a
// PATH directory or in one of the directories where installers put programs.
//
//   InstallInputs inputs = InstallInputs::system();   // once, when the handle opens
//   bool yes = installed(Tool::Codex, inputs);        // reads only the file system
//
// Nothing here fails: every file-system error counts as absence. Nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/platform/app_support.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

struct InstallInputs {
  std::filesystem::path home;
  std::vector<std::filesystem::path> path;         // PATH entries, in order
  std::vector<std::filesystem::path> system_dirs;  // system-wide program directories
  std::optional<std::filesystem::path> app_data;        // Windows roaming application data
  std::optional<std::filesystem::path> local_app_data;  // Windows local application data
  std::optional<std::filesystem::path> program_files;   // Windows program files
  bool windows = false;

  // This machine. With "VEVODAZ_TEST_HOME" set and not empty: that home only, no PATH and no
  // system directories, so only paths under the test home count.
  static InstallInputs system();
};

// The application-support directory under `home` (engine/platform/app_support.h), where VS Code,
// Cursor and Claude Desktop keep their files; the engine's Claude Desktop writer uses the same one.
using platform::app_support_in;

bool installed(Tool tool, const InstallInputs& inputs);
// Not Windows: `dir`/`name` is a regular file (links followed) with an execute bit set.
// Windows: `dir`/`name` with the extension exe, cmd, bat or ps1 (in that order) is a regular file.
bool executable_in(const std::filesystem::path& dir, std::string_view name, bool windows);
// The extra program directories, in search order; listed whether they exist or not.
std::vector<std::filesystem::path> common_bin_dirs(const InstallInputs& inputs);
std::filesystem::path windows_app_data(const InstallInputs& inputs);
std::filesystem::path windows_local_app_data(const InstallInputs& inputs);

}  // namespace vevodaz::tool_config
