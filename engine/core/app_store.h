// The engine-directory override: one optional path held in memory for the process.
//
//   if (auto dir = app_store::get_app_config_dir_override()) use(*dir);
//
// Nothing in the product sets it, so the engine directory is the default one; nothing persists
// it. The value lives behind a reader-writer lock and is safe to read from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vevodaz::app_store {

// A copy of the override, or none when unset.
std::optional<std::filesystem::path> get_app_config_dir_override();

// Replaces the override (none clears it). For tests and tools that run the engine elsewhere.
void set_app_config_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace vevodaz::app_store
