// The installed version of one of the user's command-line tools.
//
//   auto probe = tool_version::probe_local_version("codex", /*wsl=*/false);
//   if (probe.kind == VersionProbe::Kind::Found) show(probe.text);            // "0.46.0"
//
// The user's login shell runs "{tool} --version" first, so the tool is found on the PATH the
// user's terminal has; when that gives no usable answer every candidate program in the tool's
// search folders is run directly (tool_discovery::scan_cli_version). Each run has a limit and
// takes its process group down with it when the limit passes. Nothing here fails: every outcome is
// a `VersionProbe`. Blocking; callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/platform/child_process.h"

namespace vevodaz::commands::misc {

// What a version probe found.
struct VersionProbe {
  enum class Kind {
    Found,        // `text` is the version
    Failed,       // the tool was found but gave no version; `text` is the detail shown to the user
    Unavailable,  // nothing could be checked or no program was found; `text` says why
  };
  Kind kind;
  std::string text;

  static VersionProbe found(std::string v) { return {Kind::Found, std::move(v)}; }
  static VersionProbe failed(std::string d) { return {Kind::Failed, std::move(d)}; }
  static VersionProbe unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  friend bool operator==(const VersionProbe&, const VersionProbe&) = default;
};

}  // namespace vevodaz::commands::misc

namespace vevodaz::commands::misc::tool_version {

// The limits of one probe; tests shorten them.
struct VersionProbeLimits {
  // The login shell's "{tool} --version".
  std::chrono::nanoseconds shell = std::chrono::seconds(10);
  // Each direct run of a candidate program.
  std::chrono::nanoseconds direct = std::chrono::seconds(10);
};

// The version of `tool`, an id of the known-tools table (any other text gives Unavailable
// "Unsupported tool: {}" and starts nothing). With `wsl` set: Unavailable "WSL check not supported
// on this platform", nothing run. The shell's answer counts when it succeeds with output (stdout,
// else stderr): Found with `extract_version` of it; a failure with output other than "command not
// found" (exit 127) is Failed with its last four lines. Every other outcome (no shell, a timeout,
// exit 127, silence) falls back to the direct scan.
VersionProbe probe_local_version(std::string_view tool, bool wsl, const VersionProbeLimits& limits = {});

// The first x.y.z version in `text`, with an optional "-pre.release" and "+build" part; digits and
// word characters in their Unicode sense ("١٢.٣.٤" is a version). The whole text when none is there.
std::string extract_version(std::string_view text);

// The detail for a program whose "--version" printed nothing:
//   "`--version` was terminated and printed nothing"         ended by a signal
//   "`--version` printed nothing"                            exit code 0
//   "`--version` exited with code {} and printed nothing"    any other code
std::string silent_version_probe_detail(const platform::ExitStatus& status);

}  // namespace vevodaz::commands::misc::tool_version
