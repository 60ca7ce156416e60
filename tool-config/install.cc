/*
 * Decides whether a tool is present by looking only at the file system. A query works from an
 * InstallInputs value, which holds the home, the PATH entries and the platform flag, so a test can
 * replace the machine's own. The tool's directory is tried first, then its program in the PATH
 * entries, then in a list of usual program directories built from the same inputs. No answer is
 * kept between queries, so a tool added later is seen by the next one.
 */
#include "tool-config/install.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "engine/core/config.h"
#include "tool-config/own/vscode.h"

namespace vevodaz::tool_config {
namespace {

bool is_dir(const std::filesystem::path& p) {
  // The error_code overload returns false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Appends `sub` of every entry of `dir`, in the order the system lists them.
void append_each(std::vector<std::filesystem::path>& out, const std::filesystem::path& dir,
                 const std::filesystem::path& sub) {
  // A missing directory sets ec and adds nothing, and an error while stepping ends the loop.
  // Entries are not checked: with "bin" as sub, an entry v22.1.0 yields v22.1.0/bin whether or not
  // that exists.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path() / sub);
  }
}

std::filesystem::path tool_dir(Tool tool, const InstallInputs& in) {
  const auto& h = in.home;
  switch (tool) {
    case Tool::ClaudeCode: return h / ".claude";
    case Tool::ClaudeDesktop:
      return in.windows ? windows_local_app_data(in) / "Claude" : app_support_in(h) / "Claude";
    case Tool::Codex: return h / ".codex";
    case Tool::Gemini: return h / ".gemini";
    case Tool::GrokBuild: return h / ".grok";
    case Tool::OpenCode: return h / ".config" / "opencode";
    case Tool::OpenClaw: return h / ".openclaw";
    case Tool::Hermes: return h / ".hermes";
    case Tool::Deepseek: return h / ".dsh";
    case Tool::Pi: return h / ".pi";
    case Tool::OhMyPi: return h / ".omp";
    case Tool::MinimaxCode: return h / ".minimax";
    case Tool::KimiCode: return h / ".kimi-code";
    case Tool::CopilotCli: return h / ".copilot";
    case Tool::WorkBuddy: return h / ".workbuddy";
    case Tool::CursorByok: return in.windows ? windows_app_data(in) / "Cursor" : app_support_in(h) / "Cursor";
    case Tool::VsCode: return own::vscode::user_dir_in(h, in.windows);
  }
  // An empty path is no directory, so a value without a case has no directory to be found by.
  return {};
}

std::optional<std::string_view> tool_program(Tool tool) {
  switch (tool) {
    case Tool::ClaudeCode: return "claude";
    case Tool::Codex: return "codex";
    case Tool::Gemini: return "gemini";
    case Tool::GrokBuild: return "grok";
    case Tool::OpenCode: return "opencode";
    case Tool::OpenClaw: return "openclaw";
    case Tool::Hermes: return "hermes";
    case Tool::Deepseek: return "dsh";
    case Tool::Pi: return "pi";
    case Tool::OhMyPi: return "omp";
    case Tool::MinimaxCode: return "mcode";
    case Tool::KimiCode: return "kimi";
    case Tool::CopilotCli: return "copilot";
    // These are found by their directory alone; without a program name installed() stops before
    // any search.
    case Tool::ClaudeDesktop:
    case Tool::WorkBuddy:
    case Tool::CursorByok:
    case Tool::VsCode: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

InstallInputs InstallInputs::system() {
  InstallInputs in;
  // This branch returns before PATH and the system directories are filled in, which keeps the
  // machine's own programs out of tests.
  if (const char* test_home = std::getenv("VEVODAZ_TEST_HOME"); test_home != nullptr && *test_home != '\0') {
    in.home = test_home;
    return in;
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      // At the last entry colon is npos and substr takes the rest: "/a:/b" gives "/a", then "/b".
      // An empty entry is kept and makes the candidate a bare name, looked up in the current
      // directory.
      in.path.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  in.home = config::get_home_dir();
  in.system_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  return in;
}

std::filesystem::path windows_app_data(const InstallInputs& in) {
  return in.app_data ? *in.app_data : in.home / "AppData" / "Roaming";
}

std::filesystem::path windows_local_app_data(const InstallInputs& in) {
  return in.local_app_data ? *in.local_app_data : in.home / "AppData" / "Local";
}

bool executable_in(const std::filesystem::path& dir, std::string_view name, bool windows) {
  if (!windows) {
    struct stat st {};
    auto candidate = dir / std::string(name);
    // stat follows links, so a link to a program counts. One execute bit of owner, group or others
    // is enough: 0700 & 0111 is 0100, while 0644 & 0111 is 0. Directories usually carry execute
    // bits too, so S_ISREG has to refuse them.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  }
  for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"}) {
    auto candidate = dir / std::string(name);
    // The names from tool_program hold no dot, so this only appends: codex is tried as codex.exe,
    // then as codex.cmd.
    candidate.replace_extension(ext);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> common_bin_dirs(const InstallInputs& in) {
  const auto& h = in.home;
  std::vector<std::filesystem::path> dirs = {
      h / ".local" / "bin",  h / "bin",           h / ".npm-global" / "bin", h / "n" / "bin",
      h / ".volta" / "bin",  h / ".bun" / "bin",  h / ".cargo" / "bin",      h / ".grok" / "bin",
      h / ".opencode" / "bin", h / "go" / "bin",  h / ".asdf" / "shims",     h / ".local" / "share" / "mise" / "shims",
      h / ".fnm" / "aliases" / "default" / "bin", h / ".yarn" / "bin",      h / ".deno" / "bin",
      h / ".nix-profile" / "bin", h / "scoop" / "shims",
  };
  dirs.push_back(h / "Library" / "pnpm");
  // Version managers keep one directory per version, so these parents are listed anew on each call
  // and new versions are picked up.
  append_each(dirs, h / ".nvm" / "versions" / "node", "bin");
  append_each(dirs, h / ".local" / "share" / "mise" / "installs" / "node", "bin");
  append_each(dirs, h / ".local" / "state" / "fnm_multishells", "bin");
  append_each(dirs, h / "Library" / "Python", "bin");
  if (in.windows) {
    const auto roaming = windows_app_data(in);
    const auto local = windows_local_app_data(in);
    dirs.push_back(roaming / "npm");
    dirs.push_back(roaming / "nvm");
    dirs.push_back(local / "pnpm");
    dirs.push_back(local / "Microsoft" / "WinGet" / "Links");
    dirs.push_back(local / "Volta" / "bin");
    dirs.push_back(local / "Yarn" / "bin");
    dirs.push_back(local / "Programs" / "OpenAI" / "Codex" / "bin");
    dirs.push_back(local / "Programs" / "claude");
    append_each(dirs, local / "Programs" / "Python", "Scripts");
    if (in.program_files) dirs.push_back(*in.program_files / "nodejs");
  } else {
    dirs.insert(dirs.end(), in.system_dirs.begin(), in.system_dirs.end());
  }
  return dirs;
}

bool installed(Tool tool, const InstallInputs& in) {
  if (is_dir(tool_dir(tool, in))) return true;
  auto program = tool_program(tool);
  if (!program) return false;
  for (const auto& dir : in.path) {
    if (executable_in(dir, *program, in.windows)) return true;
  }
  // Built only after the tool's directory and PATH have both missed, since it has to list several
  // directories.
  for (const auto& dir : common_bin_dirs(in)) {
    if (executable_in(dir, *program, in.windows)) return true;
  }
  return false;
}

}  // namespace vevodaz::tool_config
