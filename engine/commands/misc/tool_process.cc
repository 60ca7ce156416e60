/*
 * Locates the user's default copy of a known tool and runs it with a PATH put together for it. The
 * id and the arguments are checked before any process starts. Locating the tool, asking the login
 * shell for its PATH and waiting for the run then share one deadline, so a slow shell leaves less
 * time for the tool.
 */
#include "engine/commands/misc/tool_process.h"

#include <cstdlib>

#include <fmt/format.h>

#include "engine/commands/misc/known_tools.h"
#include "engine/commands/misc/tool_discovery.h"
#include "engine/platform/login_shell.h"

namespace vevodaz::commands::misc::tool_process {

bool valid_tool_command_arguments(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.empty()) return false;
    // Tested byte by byte, so a letter such as "ü", two bytes above 127 in UTF-8, is refused.
    for (unsigned char c : arg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

std::expected<platform::ProcessOutput, std::string> run_detected_tool_command_with_timeout(
    std::string_view tool, const std::vector<std::string>& args, std::optional<std::chrono::nanoseconds> timeout,
    const std::vector<std::pair<std::string, std::string>>& extra_env, const std::filesystem::path& cwd) {
  if (known_tool(tool) == nullptr) return std::unexpected(fmt::format("Unsupported tool: {}", tool));
  if (!valid_tool_command_arguments(args)) return std::unexpected(std::string("Invalid tool command arguments"));
  const auto deadline = timeout ? platform::CommandDeadline::after(*timeout) : platform::CommandDeadline::none();

  auto located = tool_discovery::locate_default_tool(tool, deadline);
  if (!located) return std::unexpected(std::move(located).error());
  // The parent folder goes on PATH below, so a bare file name, or a root path that is its own
  // parent, cannot be used.
  if (!located->has_parent_path() || located->parent_path() == *located)
    return std::unexpected(fmt::format("Invalid {} executable path", tool));
  const std::filesystem::path dir = located->parent_path();

  std::string base;
  if (const char* path = std::getenv("PATH")) base = platform::decode_command_output(path);
  auto login = platform::login_shell_path(deadline);
  // A failed login shell query is not an error; this process's PATH then serves alone. Otherwise
  // "/login/a:/usr/bin" merged with "/x:/usr/bin:/bin" gives "/login/a:/usr/bin:/x:/bin".
  std::string merged = login ? platform::merge_path_segments(*login, base) : base;

  platform::SpawnOptions opts;
  opts.program = located->string();
  opts.args = args;
  opts.env.set("PATH", fmt::format("{}:{}", dir.string(), merged));
  opts.cwd = cwd;
  opts.isolate_process_group = true;
  for (const auto& [name, value] : extra_env) opts.env.set(name, value);
  auto child = platform::spawn(opts);
  if (!child) return std::unexpected(fmt::format("Failed to run {}: {}", tool, child.error().message()));
  return platform::wait_child_output(std::move(*child), deadline);
}

}  // namespace vevodaz::commands::misc::tool_process
