// The user's shell, and the PATH their terminal would give a command.
//
// A desktop application inherits a thin PATH from the session that started it, so tools the user
// installed through npm, a Node version manager or Homebrew escape a plain lookup. The user's own
// login shell knows the full PATH: it is asked once per process and the answer kept.
//
//   auto opts = platform::user_shell_command("command -v codex");   // $SHELL -lic "command -v codex"
//   auto login = platform::cached_login_shell_path();                // "/opt/homebrew/bin:..." or none
//   std::string path = platform::merge_path_segments(*login, process_path);
//
// The shell is `SHELL` when it is set, valid UTF-8 and names sh, zsh, bash, fish or dash; any other
// value (tcsh, a typo, nothing) gives the bare name "sh", found through this process's PATH when
// the child starts. Every shell child leads its own process group, so the deadline's kill takes its
// jobs with it. Command lines given to the shell are trusted text: callers build them only from
// fixed words and ids of the known-tools table, never from outside input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/child_process.h"

namespace vevodaz::platform {

// True when the text after the last "/" (the whole text without one) is "sh", "zsh", "bash",
// "fish" or "dash"; false otherwise, also for a path ending in "/".
bool is_valid_shell(std::string_view shell);

// The flag that makes the shell run its next argument as a command line, by the text after the
// last "/": "-c" for sh and dash (no login files read), "-lc" for fish, "-lic" for every other
// name (bash, zsh: a login, interactive shell, so the user's rc files set the PATH up).
std::string_view default_flag_for_shell(std::string_view shell);

// `SHELL` when it is set, valid UTF-8 and passes `is_valid_shell`; otherwise "sh".
std::string user_shell();

// Spawn options running `command_line` through `user_shell()` with its flag, in this process's
// environment, isolated in a new process group.
SpawnOptions user_shell_command(std::string_view command_line);

// The PATH the user's login shell sets up: the shell runs "/usr/bin/env" and the first output
// line of the form "PATH=/..." gives the answer, so a profile that prints text first does no
// harm. None when the shell cannot start, fails, runs past the deadline or prints no such line.
std::optional<std::string> login_shell_path(const CommandDeadline& deadline);

// `login_shell_path` computed once per process under a limit of 10 seconds; an absent answer is
// kept as well. Concurrent first callers wait for the one computation.
std::optional<std::string> cached_login_shell_path();

// The ":"-separated segments of `first`, then those of `second`, each kept the first time it
// occurs (exact text), empty segments dropped: "/a:/b:/a" and "/b::/c" give "/a:/b:/c".
std::string merge_path_segments(std::string_view first, std::string_view second);

}  // namespace vevodaz::platform
