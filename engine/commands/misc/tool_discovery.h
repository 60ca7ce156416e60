// Finding the user's command-line tools the way their terminal would.
//
//   auto deadline = platform::CommandDeadline::after(std::chrono::seconds(30));
//   auto path = tool_discovery::locate_default_tool("claude", deadline);   // ~/.local/bin/claude
//   if (!path) report(path.error());   // "claude is not installed", "Command timed out after 30s"
//
// A desktop application inherits a thin PATH, so a plain lookup misses tools installed through
// npm, a Node version manager, mise, bun or a tool's own installer. Discovery asks the user's
// shell where the tool lives ("command -v"), walks a fixed list of install folders per tool,
// resolves mise shims, and picks the installation the user's PATH would run. The login shell's
// own PATH, which runs of a located tool also use, comes from platform/login_shell.h.
//
// Every child (the shell, mise) runs in its own process group under the caller's one deadline,
// which covers the whole operation. Tool names are ids of the known-tools table (known_tools.h);
// any other text fails with "Unsupported tool: {}" before a child starts, so no outside text ever
// reaches a shell command line. Unreadable folders, broken links and silent or failing programs
// only leave candidates out. Blocking; callable from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/commands/misc/tool_version.h"
#include "engine/platform/child_process.h"

namespace vevodaz::commands::misc::tool_discovery {

// `dir` alone when `path` is absent or empty; else `dir`, ":" and `path`.
std::string prepend_search_dir_to_path(const std::filesystem::path& dir, const std::optional<std::string>& path);

// The first line of `text` that begins with "/" once trimmed of white space, trimmed; none when
// there is no such line. Lines end at "\n"; a "\r" before it is dropped.
std::optional<std::string> first_abs_path_line(std::string_view text);

// Where the user's shell finds `tool` ("command -v {tool}"), made canonical. Success with nothing
// when the shell says it has none, prints no absolute path or names a path that does not resolve.
// Errors: "Unsupported tool: {}"; "Failed to locate {}: {}" when the shell cannot start; the
// timeout and wait texts of platform::wait_child_output.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> resolve_path_default(
    std::string_view tool, const platform::CommandDeadline& deadline);

// The folders searched for `tool`, in order, each once (its first place stands), none empty:
// the tool's own install folders (omp: ~/.bun/bin; kimi: $KIMI_INSTALL_DIR/bin or ~/.kimi-code/bin;
// mcode: $MCODE_INSTALL_DIR/bin, ~/.minimax-code/bin; grok: $GROK_BIN_DIR, ~/.grok/bin); ~/.local/bin,
// ~/.npm-global/bin, ~/n/bin, ~/.volta/bin, ~/.local/share/mise/shims; <each mise Node>/bin;
// /opt/homebrew/bin, /usr/local/bin; hermes only: ~/Library/Python/<each>/bin; <each fnm
// multishell>/bin; <each nvm Node>/bin; opencode only: $OPENCODE_INSTALL_DIR, $XDG_BIN_DIR, ~/bin,
// ~/.opencode/bin, ~/.bun/bin, ~/go/bin, <each $GOPATH segment>/bin; then every segment of PATH.
// A variable counts when it is set and not empty; folders listed "each" are taken in the order the
// directory listing gives, only where the bin folder exists.
std::vector<std::filesystem::path> build_tool_search_paths(std::string_view tool);

// The real program behind a mise shim: only when `candidate` lies in a folder named "shims" and
// `resolved` is a program named "mise", which is asked "mise which {tool}" in the home folder. The
// first absolute line of its answer when that names an existing regular file; none otherwise.
std::optional<std::filesystem::path> mise_shim_target(std::string_view tool, const std::filesystem::path& candidate,
                                                      const std::filesystem::path& resolved,
                                                      const platform::CommandDeadline& deadline);

// The tool's default installation. A search-folder candidate that leads to the shell's answer
// wins as its own path (a link keeps the link's path, not its target); else the shell's answer;
// else the one candidate there is (candidates leading to the same real file count once); else,
// among several, the first a mise shim resolves to. Codex with no candidate at all falls back to
// the desktop applications' own copy. Errors: those of `resolve_path_default`; "{} is not
// installed"; "{} is installed but its default installation is ambiguous".
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_default_tool(
    std::string_view tool, const platform::CommandDeadline& deadline);

// The version of the first candidate program in the tool's search folders that reports one, each
// run directly with "--version" (its folder put first on PATH) under `per_candidate`, in its own
// process group. Found on the first usable answer; after the last candidate, Failed with the first
// failing program's own last four lines, else Failed with the first other failure ("failed to
// launch {}: {}", a silent program's detail, a timeout), else Unavailable "not installed or not
// executable". Unavailable "Unsupported tool: {}" for a name outside the known-tools table.
VersionProbe scan_cli_version(std::string_view tool, std::chrono::nanoseconds per_candidate = std::chrono::seconds(10));

}  // namespace vevodaz::commands::misc::tool_discovery
