// Running a subcommand of one of the user's command-line tools, the installation the user
// actually uses, with the PATH their terminal would give it, under a deadline.
//
//   auto out = tool_process::run_detected_tool_command_with_timeout(
//       "codex", {"app-server", "daemon", "restart"}, std::chrono::seconds(30), {}, home);
//   if (!out) report(out.error());                 // "Invalid tool command arguments", ...
//   else if (!out->status.success()) report(platform::last_lines(out->stderr_bytes, 4));
//
// The process layer underneath (starting, the deadline, the group kill, the status texts) is
// platform/child_process.h; the login shell's PATH is platform/login_shell.h. Blocking; callable
// from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/child_process.h"

namespace vevodaz::commands::misc::tool_process {

// True when every argument is non-empty and made only of ASCII letters, digits and "+-./:@_":
// nothing a caller passes can become an option with a value, a shell word or a second command.
bool valid_tool_command_arguments(const std::vector<std::string>& args);

// Runs `tool` (an id of the known-tools table) with `args` in `cwd` and returns what it printed
// and how it ended. The program is `locate_default_tool`'s; its PATH is the program's folder,
// then the login shell's PATH (asked afresh), then this process's. `extra_env` pairs are set last,
// in order (a "PATH" pair replaces the computed one). One deadline of `timeout` (none: no limit)
// covers locating, the shell and the run; at the deadline the tool's process group is killed.
// The tool runs in its own process group with the null device as input. Errors, before anything
// starts where they can: "Unsupported tool: {}"; "Invalid tool command arguments"; the errors of
// `locate_default_tool`; "Invalid {} executable path"; "Failed to run {}: {}"; the wait texts
// ("Command timed out after {}s", "Failed to wait for command: {}").
[[nodiscard]] std::expected<platform::ProcessOutput, std::string> run_detected_tool_command_with_timeout(
    std::string_view tool, const std::vector<std::string>& args, std::optional<std::chrono::nanoseconds> timeout,
    const std::vector<std::pair<std::string, std::string>>& extra_env, const std::filesystem::path& cwd);

}  // namespace vevodaz::commands::misc::tool_process
