/*
 * Chooses a shell from the environment, builds the command that runs a line through it, and uses
 * that command to learn the PATH the shell ends up with. The lookup starts a child, waits for it
 * under a deadline and scans its decoded output line by line; the cached form does this once and
 * keeps the result. Merging path lists is separate text work that starts no process.
 */
#include "engine/platform/login_shell.h"

#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "engine/formats/text/utf8.h"

namespace vevodaz::platform {
namespace {

constexpr std::chrono::seconds kLoginShellLimit{10};

// A path ending in "/" gives an empty component, which matches no shell name.
std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_valid_shell(std::string_view shell) {
  auto name = last_component(shell);
  return name == "sh" || name == "zsh" || name == "bash" || name == "fish" || name == "dash";
}

std::string_view default_flag_for_shell(std::string_view shell) {
  auto name = last_component(shell);
  if (name == "sh" || name == "dash") return "-c";
  if (name == "fish") return "-lc";
  return "-lic";
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  // The whole value is returned, not just its last component, so the child is started from the
  // path the user configured.
  if (shell != nullptr && formats::text::is_valid_utf8(shell) && is_valid_shell(shell)) return shell;
  return "sh";
}

SpawnOptions user_shell_command(std::string_view command_line) {
  SpawnOptions opts;
  opts.program = user_shell();
  opts.args = {std::string(default_flag_for_shell(opts.program)), std::string(command_line)};
  opts.isolate_process_group = true;
  return opts;
}

std::optional<std::string> login_shell_path(const CommandDeadline& deadline) {
  auto child = spawn(user_shell_command("/usr/bin/env"));
  if (!child) return std::nullopt;
  auto output = wait_child_output(std::move(*child), deadline);
  if (!output || !output->status.success()) return std::nullopt;
  std::string text = decode_command_output(output->stdout_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The carriage return is dropped only when a newline followed it; on an unterminated last line
    // it stays part of the text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Six characters are matched but five removed, so the slash stays: "PATH=/a:/b" gives "/a:/b".
    // Lines such as "PATH=" or "PATH=~/bin" do not match and the scan goes on.
    if (line.size() >= 6 && line.starts_with("PATH=/")) return std::string(line.substr(5));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<std::string> cached_login_shell_path() {
  // Initialised on the first call, so a later change of SHELL in this process does not alter the
  // answer.
  static const std::optional<std::string> kLoginShellPath =
      login_shell_path(CommandDeadline::after(kLoginShellLimit));
  return kLoginShellPath;
}

std::string merge_path_segments(std::string_view first, std::string_view second) {
  std::vector<std::string_view> kept;
  // Both containers hold views into the caller's two strings, which outlive this call; only the
  // joined result owns its text.
  std::unordered_set<std::string_view> seen;
  for (std::string_view text : {first, second}) {
    while (true) {
      auto colon = text.find(':');
      std::string_view segment = text.substr(0, colon);
      if (!segment.empty() && seen.insert(segment).second) kept.push_back(segment);
      // The last segment has no colon after it. For "/x:" the loop keeps "/x", then sees an empty
      // rest, drops it and stops here.
      if (colon == std::string_view::npos) break;
      text.remove_prefix(colon + 1);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ':';
    out += kept[i];
  }
  return out;
}

}  // namespace vevodaz::platform
