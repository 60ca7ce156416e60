// The application-support directory: where desktop applications keep their per-user files
// (Claude Desktop, VS Code, Cursor). Install detection and the writers of those applications'
// files both ask here, so they always agree on one location.
//
//   auto dir = platform::app_support_in(config::get_home_dir());   // ~/.config on Linux
//   auto claude = dir / "Claude" / "claude_desktop_config.json";
//
// macOS: <home>/Library/Application Support. Linux: $XDG_CONFIG_HOME when it is an absolute
// path, else <home>/.config. The home is passed in, so the engine's test home
// (VEVODAZ_TEST_HOME through config::get_home_dir) is honoured. Nothing is created.
#pragma once

#include <filesystem>

namespace vevodaz::platform {

std::filesystem::path app_support_in(const std::filesystem::path& home);

}  // namespace vevodaz::platform
