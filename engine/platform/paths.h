// Where the operating system keeps things for the current user.
//
// On Linux the macOS locations map to their XDG counterparts: the application-support directory
// (~/Library/Application Support) is $XDG_CONFIG_HOME (default ~/.config), where VS Code, Cursor and
// Claude Desktop keep their files; the application data directory is $XDG_DATA_HOME (default
// ~/.local/share). Nothing here creates a directory.
#pragma once

#include <filesystem>
#include <optional>

namespace vevodaz::platform {

// The current user's home directory from the system: $HOME when set and non-empty, else the
// password database entry. None when neither gives one.
std::optional<std::filesystem::path> os_home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
std::optional<std::filesystem::path> app_support_dir();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::optional<std::filesystem::path> app_data_dir();

// $XDG_RUNTIME_DIR when it is an absolute path; none otherwise.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace vevodaz::platform
