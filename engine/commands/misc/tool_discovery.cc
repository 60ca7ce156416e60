/*
 * Finds command-line tools by combining the shell's answer with a walk through an ordered folder
 * list. locate_default_tool joins the two: it takes the canonical path from resolve_path_default,
 * compares the candidates in the folders of build_tool_search_paths with it, and turns to
 * mise_shim_target only when several remain without a shell answer. scan_cli_version walks the
 * same folders but leaves the shell out and runs the candidates until one reports a version. Both
 * check the name against the known-tools table before a child starts. Nothing is cached between
 * calls.
 */
#include "engine/commands/misc/tool_discovery.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "engine/commands/misc/known_tools.h"
#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/platform/login_shell.h"
#include "engine/tools/codex_config/cli.h"

namespace vevodaz::commands::misc::tool_discovery {
namespace {

namespace fs = std::filesystem;

// The value of an environment variable that is set and not empty.
std::optional<std::string> env_set(const char* name) {
  // Empty counts as unset because callers append to the value: an empty KIMI_INSTALL_DIR would
  // otherwise give the relative folder "bin".
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Can be looked up, following links (a file or a folder).
bool can_look_up(const fs::path& path) {
  // With an error code the check does not throw; a path that cannot be examined reads as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An ordered list of folders in which each path appears once, at its first place.
class SearchDirs {
 public:
  // Paths are compared as written, not on disk, so "/a/bin" and "/a/bin/" both stay in the list.
  void add(const fs::path& dir) {
    if (dir.empty()) return;
    for (const auto& d : dirs_) {
      if (d == dir) return;
    }
    dirs_.push_back(dir);
  }
  // "<entry>/bin" for each entry of `parent`, in listing order, where that folder exists.
  void add_bins_of_entries(const fs::path& parent) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    // A missing parent sets the error code and the loop does not start; an error midway ends it
    // and keeps the folders added so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path bin = it->path() / "bin";
      if (can_look_up(bin)) add(bin);
    }
  }
  // Moves the list out, so this has to be the last call on the object.
  std::vector<fs::path> take() { return std::move(dirs_); }

 private:
  std::vector<fs::path> dirs_;
};

std::string unsupported(std::string_view tool) { return fmt::format("Unsupported tool: {}", tool); }

}  // namespace

std::string prepend_search_dir_to_path(const fs::path& dir, const std::optional<std::string>& path) {
  // Joining with an empty PATH would leave a trailing colon, and an empty PATH segment means the
  // current folder.
  if (!path || path->empty()) return dir.string();
  return dir.string() + ":" + *path;
}

std::optional<std::string> first_abs_path_line(std::string_view text) {
  // Shell startup files may print text of their own first, so lines are tried in turn:
  // "welcome\n/usr/bin/codex\n" gives "/usr/bin/codex". A last line without a newline is examined
  // too, before the loop breaks.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.starts_with('/')) return std::string(trimmed);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::expected<std::optional<fs::path>, std::string> resolve_path_default(std::string_view tool,
                                                                         const platform::CommandDeadline& deadline) {
  // Must come before the spawn, because the name goes unquoted into the shell command line.
  if (known_tool(tool) == nullptr) return std::unexpected(unsupported(tool));
  auto child = platform::spawn(platform::user_shell_command(fmt::format("command -v {}", tool)));
  if (!child) return std::unexpected(fmt::format("Failed to locate {}: {}", tool, child.error().message()));
  auto output = platform::wait_child_output(std::move(*child), deadline);
  if (!output) return std::unexpected(std::move(output).error());
  // A failing exit status is the shell's answer that it knows no such tool, so it is a success
  // without a path and lets the caller go on to its own search.
  if (!output->status.success()) return std::optional<fs::path>();
  auto line = first_abs_path_line(platform::decode_command_output(output->stdout_bytes));
  if (!line) return std::optional<fs::path>();
  std::error_code ec;
  // Following links here lets locate_default_tool compare this path with the canonical paths of
  // its candidates.
  fs::path resolved = fs::canonical(*line, ec);
  if (ec) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(resolved));
}

// Order matters to both callers: locate_default_tool returns the first folder's match, and
// scan_cli_version stops at the first version it gets.
std::vector<fs::path> build_tool_search_paths(std::string_view tool) {
  const fs::path home = config::get_home_dir();
  SearchDirs dirs;
  if (tool == "omp") {
    dirs.add(home / ".bun/bin");
  } else if (tool == "kimi") {
    auto dir = env_set("KIMI_INSTALL_DIR");
    // For kimi the variable replaces the default folder, while for mcode and grok the default is
    // still searched after the variable's folder.
    dirs.add(dir ? fs::path(*dir) / "bin" : home / ".kimi-code/bin");
  } else if (tool == "mcode") {
    if (auto dir = env_set("MCODE_INSTALL_DIR")) dirs.add(fs::path(*dir) / "bin");
    dirs.add(home / ".minimax-code/bin");
  } else if (tool == "grok") {
    if (auto dir = env_set("GROK_BIN_DIR")) dirs.add(*dir);
    dirs.add(home / ".grok/bin");
  }
  for (const char* rel : {".local/bin", ".npm-global/bin", "n/bin", ".volta/bin", ".local/share/mise/shims"})
    dirs.add(home / rel);
  dirs.add_bins_of_entries(home / ".local/share/mise/installs/node");
  dirs.add("/opt/homebrew/bin");
  dirs.add("/usr/local/bin");
  if (tool == "hermes") dirs.add_bins_of_entries(home / "Library/Python");
  dirs.add_bins_of_entries(home / ".local/state/fnm_multishells");
  dirs.add_bins_of_entries(home / ".nvm/versions/node");
  if (tool == "opencode") {
    if (auto dir = env_set("OPENCODE_INSTALL_DIR")) dirs.add(*dir);
    if (auto dir = env_set("XDG_BIN_DIR")) dirs.add(*dir);
    for (const char* rel : {"bin", ".opencode/bin", ".bun/bin", "go/bin"}) dirs.add(home / rel);
    if (auto gopath = env_set("GOPATH")) {
      // Splits at colons: "/a::/b" adds "/a/bin" and "/b/bin".
      std::string_view rest = *gopath;
      while (true) {
        auto colon = rest.find(':');
        std::string_view segment = rest.substr(0, colon);
        // An empty segment names no folder; "bin" on its own would be relative to wherever we run.
        if (!segment.empty()) dirs.add(fs::path(segment) / "bin");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      auto colon = rest.find(':');
      dirs.add(fs::path(rest.substr(0, colon)));  // an empty segment adds nothing
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs.take();
}

std::optional<fs::path> mise_shim_target(std::string_view tool, const fs::path& candidate, const fs::path& resolved,
                                         const platform::CommandDeadline& deadline) {
  // Both names must fit before a child is started. Shims are links to mise itself, so the resolved
  // path alone does not tell which tool is behind them.
  if (candidate.parent_path().filename() != "shims" || resolved.filename() != "mise") return std::nullopt;
  platform::SpawnOptions opts;
  opts.program = resolved.string();
  opts.args = {"which", std::string(tool)};
  // mise chooses versions by the folder it runs in; the home folder gives the user's general
  // choice rather than that of some project.
  opts.cwd = config::get_home_dir();
  opts.isolate_process_group = true;
  auto child = platform::spawn(opts);
  if (!child) return std::nullopt;
  auto output = platform::wait_child_output(std::move(*child), deadline);
  if (!output || !output->status.success()) return std::nullopt;
  auto line = first_abs_path_line(platform::decode_command_output(output->stdout_bytes));
  // A target that is gone or is a folder counts as no answer, and the caller moves on to its next
  // candidate.
  if (!line || !is_file(*line)) return std::nullopt;
  return fs::path(*line);
}

std::expected<fs::path, std::string> locate_default_tool(std::string_view tool,
                                                         const platform::CommandDeadline& deadline) {
  auto path_default = resolve_path_default(tool, deadline);
  if (!path_default) return std::unexpected(std::move(path_default).error());

  struct Candidate {
    fs::path path;
    fs::path resolved;
  };
  std::vector<Candidate> candidates;
  for (const auto& dir : build_tool_search_paths(tool)) {
    fs::path candidate = dir / tool;
    if (!can_look_up(candidate)) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(candidate, ec);
    // An unresolvable candidate still counts, under its own path.
    if (ec) resolved = candidate;
    // Returns the path in the search folder, not its target, so a link such as ~/.local/bin/claude
    // stays usable after it is pointed at another version.
    if (*path_default && resolved == **path_default) return candidate;
    bool seen = false;
    // Two links to one file, say in /opt/homebrew/bin and /usr/local/bin, count as one
    // installation, so they do not make the result ambiguous. The earlier folder's path is kept.
    for (const auto& c : candidates) seen = seen || c.resolved == resolved;
    if (!seen) candidates.push_back({std::move(candidate), std::move(resolved)});
  }
  // The shell's tool lies outside the searched folders, yet it still outranks the candidates found
  // there. Below this line the shell had no answer.
  if (*path_default) return **path_default;
  if (candidates.empty()) {
    if (tool == "codex") {
      if (auto desktop = codex_config::codex_desktop_cli()) return *desktop;
    }
    return std::unexpected(fmt::format("{} is not installed", tool));
  }
  if (candidates.size() == 1) return candidates.front().path;
  for (const auto& c : candidates) {
    // Candidates that are not shims are turned down without starting a child; the shims share what
    // is left of the one deadline.
    if (auto target = mise_shim_target(tool, c.path, c.resolved, deadline)) return *target;
  }
  return std::unexpected(fmt::format("{} is installed but its default installation is ambiguous", tool));
}

// Each candidate gets a fresh time limit, so the whole scan can take per_candidate times the
// number of programs found.
VersionProbe scan_cli_version(std::string_view tool, std::chrono::nanoseconds per_candidate) {
  if (known_tool(tool) == nullptr) return VersionProbe::unavailable(unsupported(tool));
  std::optional<std::string> process_path;
  if (const char* path = std::getenv("PATH")) process_path = path;
  // Failures go into two slots by kind, and each slot keeps only its first text, so later
  // candidates do not overwrite it.
  std::optional<std::string> output_failure;
  std::optional<std::string> other_failure;
  auto remember = [](std::optional<std::string>& slot, std::string text) {
    if (!slot) slot = std::move(text);
  };
  for (const auto& dir : build_tool_search_paths(tool)) {
    fs::path candidate = dir / tool;
    if (!is_file(candidate)) continue;
    platform::SpawnOptions opts;
    opts.program = candidate.string();
    opts.args = {"--version"};
    // Scripts installed by npm look up node through PATH; with their own folder in front they get
    // the node that lies beside them. The base is the unchanged process PATH, so folders do not
    // pile up from one candidate to the next.
    opts.env.set("PATH", prepend_search_dir_to_path(dir, process_path));
    opts.isolate_process_group = true;
    auto child = platform::spawn(opts);
    if (!child) {
      remember(other_failure, fmt::format("failed to launch {}: {}", candidate.string(), child.error().message()));
      continue;
    }
    auto output = platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(per_candidate));
    if (!output) {
      remember(other_failure, std::move(output).error());
      continue;
    }
    std::string out(trim_unicode_whitespace(platform::decode_command_output(output->stdout_bytes)));
    std::string err(trim_unicode_whitespace(platform::decode_command_output(output->stderr_bytes)));
    if (output->status.success()) {
      // On success standard output is preferred and standard error is the fallback; for a failed
      // run below it is the other way round.
      const std::string& text = out.empty() ? err : out;
      if (!text.empty()) return VersionProbe::found(tool_version::extract_version(text));
      remember(other_failure, "`--version` printed nothing");
    } else {
      const std::string& text = err.empty() ? out : err;
      if (!text.empty()) remember(output_failure, platform::last_lines(text, 4));
      else remember(other_failure, tool_version::silent_version_probe_detail(output->status));
    }
  }
  // A program's own words outrank other failures even when they came later: if the first candidate
  // times out and the second exits with "node too old", the result is "node too old".
  if (output_failure) return VersionProbe::failed(std::move(*output_failure));
  if (other_failure) return VersionProbe::failed(std::move(*other_failure));
  // Reached only when no searched folder held a regular file of this name, since a candidate that
  // was tried either returned or filled a slot.
  return VersionProbe::unavailable("not installed or not executable");
}

}  // namespace vevodaz::commands::misc::tool_discovery
