#include "engine/commands/misc/tool_version.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "engine/commands/misc/known_tools.h"
#include "engine/commands/misc/tool_discovery.h"
#include "engine/core/unicode_text.h"
#include "engine/platform/login_shell.h"

namespace vevodaz::commands::misc::tool_version {
namespace {

// x.y.z with an optional pre-release and build part. RE2's \d and \w are ASCII only; the classes
// are spelt out so that digits and word characters count in their Unicode sense.
constexpr std::string_view kVersionPattern =
    R"(\p{Nd}+\.\p{Nd}+\.\p{Nd}+(-[\p{L}\p{M}\p{Nd}\p{Pc}.]+)?(\+[\p{L}\p{M}\p{Nd}\p{Pc}.-]+)?)";

// Compiled once per process, then shared read-only.
const RE2& version_re() {
  static const RE2 re(kVersionPattern);
  return re;
}

}  // namespace

std::string extract_version(std::string_view text) {
  const RE2& re = version_re();
  re2::StringPiece match;
  if (re.ok() && re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1))
    return std::string(match.data(), match.size());
  return std::string(text);
}

std::string silent_version_probe_detail(const platform::ExitStatus& status) {
  auto code = status.code();
  if (!code) return "`--version` was terminated and printed nothing";
  if (*code == 0) return "`--version` printed nothing";
  return fmt::format("`--version` exited with code {} and printed nothing", *code);
}

VersionProbe probe_local_version(std::string_view tool, bool wsl, const VersionProbeLimits& limits) {
  if (wsl) return VersionProbe::unavailable("WSL check not supported on this platform");
  if (known_tool(tool) == nullptr) return VersionProbe::unavailable(fmt::format("Unsupported tool: {}", tool));

  auto child = platform::spawn(platform::user_shell_command(fmt::format("{} --version", tool)));
  if (!child) return tool_discovery::scan_cli_version(tool, limits.direct);
  auto output = platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(limits.shell));
  if (!output) return tool_discovery::scan_cli_version(tool, limits.direct);

  std::string out(trim_unicode_whitespace(platform::decode_command_output(output->stdout_bytes)));
  std::string err(trim_unicode_whitespace(platform::decode_command_output(output->stderr_bytes)));
  if (output->status.success()) {
    const std::string& text = out.empty() ? err : out;
    if (!text.empty()) return VersionProbe::found(extract_version(text));
    return tool_discovery::scan_cli_version(tool, limits.direct);
  }
  const std::string& text = err.empty() ? out : err;
  // 127: the shell has no such command, which is what the scan of the install folders is for.
  if (output->status.code() == 127 || text.empty()) return tool_discovery::scan_cli_version(tool, limits.direct);
  return VersionProbe::failed(platform::last_lines(text, 4));
}

}  // namespace vevodaz::commands::misc::tool_version
