/*
 * Finds the Codex programs on this machine and reads the built-in model list from one of them. A
 * single ordered list of candidate paths, free of duplicate texts, feeds both main paths:
 * load_codex_bundled_models runs the candidates in turn until one prints a usable list, while
 * codex_cli_stamp describes the files those runs would reach without starting them. Both take
 * their PATH from child_search_path, so the bare name "codex" is searched for in the same folders.
 * The desktop functions use the last group of candidates alone. No result is kept here between
 * calls; each call looks at the file system again.
 */
#include "engine/tools/codex_config/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/engine.h"
#include "engine/platform/child_process.h"
#include "engine/platform/login_shell.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;

// The order of these two arrays is the order of preference. The application is the outermost loop,
// so a ChatGPT.app in either root comes before a Codex.app in both.
constexpr const char* kDesktopApps[] = {"ChatGPT.app", "Codex.app"};
constexpr const char* kDesktopPrograms[] = {"Contents/Resources/codex-cli/bin/codex", "Contents/Resources/codex"};
constexpr const char* kDesktopPackage = "Contents/Resources/codex-cli/codex-package.json";

std::vector<fs::path> application_roots(const fs::path& home) { return {"/Applications", home / "Applications"}; }

// The error_code overload turns a failed lookup, such as a folder without search permission, into
// false instead of an exception. Links are followed, so a dangling link counts as missing.
bool can_look_up(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Path bytes need not be UTF-8, while log lines, messages and the duplicate check want plain text.
// Use the result for display and comparison, not to open a file.
std::string path_text(const fs::path& path) { return formats::text::lossy_utf8(path.native()); }

// The PATH a candidate's run starts from: the login shell's segments, then this process's.
std::string child_search_path(const BundledModelsOptions& options) {
  // The outer optional says whether the caller decided. A set outer value with an empty inner one
  // means "no login shell PATH", and then the cached lookup is not made.
  const std::optional<std::string> login =
      options.login_shell_path ? *options.login_shell_path : platform::cached_login_shell_path();
  std::string base;
  // A PATH that is not valid UTF-8 is left out as a whole, and base stays empty; replacing its bad
  // bytes would name different folders.
  if (const char* path = std::getenv("PATH"); path != nullptr && formats::text::is_valid_utf8(path)) base = path;
  return login ? platform::merge_path_segments(*login, base) : base;
}

// The file a candidate names: itself when it holds a folder part, else the first executable
// regular file of that name on `search_path`. None when there is no such file.
std::optional<fs::path> candidate_file(const fs::path& candidate, std::string_view search_path) {
  std::error_code ec;
  if (candidate.has_parent_path()) {
    // Execute permission is not checked here, so a file that cannot be run still counts, just as a
    // run of it reports a failed start instead of passing it over.
    if (fs::exists(candidate, ec)) return candidate;
    return std::nullopt;
  }
  while (!search_path.empty()) {
    const auto colon = search_path.find(':');
    // Without a colon, substr takes the whole rest: "/a:/b" gives "/a", then "/b", after which
    // search_path is empty and the loop ends.
    const std::string_view dir = search_path.substr(0, colon);
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path file = fs::path(dir) / candidate;
    // The file type is tested first because folders normally carry the execute bit too and would
    // pass access() alone.
    if (fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

}  // namespace

void push_codex_cli_candidate(CodexCliCandidates& list, const fs::path& path) {
  // The set decides and the vector keeps the order, so both must change together. The original
  // path is stored, not its text, so a name with invalid UTF-8 can still be run.
  if (list.seen.insert(path_text(path)).second) list.paths.push_back(path);
}

void push_existing_codex_cli_candidate(CodexCliCandidates& list, const fs::path& path) {
  if (can_look_up(path)) push_codex_cli_candidate(list, path);
}

void push_codex_cli_candidates_from_version_dirs(CodexCliCandidates& list, const fs::path& dir,
                                                 const std::vector<std::string>& parts) {
  // Collected before pushing because directory iteration has no defined order; sorting makes the
  // result repeatable.
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // ec is tested first, covering a folder that could not be opened. An error during increment ends
  // the loop but keeps the programs found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path program = it->path();
    for (const auto& part : parts) program /= part;
    if (can_look_up(program)) found.push_back(std::move(program));
  }
  // Component by component, each compared as bytes.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  for (const auto& program : found) push_codex_cli_candidate(list, program);
}

void push_desktop_codex_cli_candidates(CodexCliCandidates& list, const fs::path& home) {
  for (const char* app : kDesktopApps) {
    for (const auto& root : application_roots(home)) {
      for (const char* program : kDesktopPrograms) push_existing_codex_cli_candidate(list, root / app / program);
    }
  }
}

std::optional<fs::path> codex_desktop_cli() {
  CodexCliCandidates list;
  push_desktop_codex_cli_candidates(list, config::get_home_dir());
  if (list.paths.empty()) return std::nullopt;
  return list.paths.front();
}

std::vector<std::string> codex_desktop_cli_versions() {
  std::vector<std::string> versions;
  const fs::path home = config::get_home_dir();
  for (const char* app : kDesktopApps) {
    for (const auto& root : application_roots(home)) {
      auto bytes = live::read_current(root / app / kDesktopPackage);
      // Both layers must hold something before the double dereference below.
      if (!bytes || !*bytes) continue;
      auto value = formats::json::parse(**bytes);
      if (!value || !value->is_object()) continue;
      const auto* version = value->as_object().if_contains("version");
      if (version != nullptr && version->is_string()) versions.emplace_back(version->as_string());
    }
  }
  return versions;
}

std::vector<fs::path> codex_cli_candidates() {
  CodexCliCandidates list;
  // Pushed without a lookup, so the returned list is never empty; whether these exist shows only
  // when they are run or looked up for the stamp.
  for (const char* fixed : {"codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex"})
    push_codex_cli_candidate(list, fixed);

  struct EnvProgram {
    const char* variable;
    const char* relative;
  };
  // These come before the home folders, so a variable pointing at a usual folder moves that
  // program forward, and its later push is dropped as a duplicate.
  for (const auto& [variable, relative] : {EnvProgram{"NPM_CONFIG_PREFIX", "bin/codex"}, EnvProgram{"VOLTA_HOME", "bin/codex"},
                                           EnvProgram{"ASDF_DATA_DIR", "shims/codex"}, EnvProgram{"MISE_DATA_DIR", "shims/codex"},
                                           EnvProgram{"PNPM_HOME", "codex"}}) {
    if (const char* value = std::getenv(variable)) push_existing_codex_cli_candidate(list, fs::path(value) / relative);
  }
  if (const char* nvm = std::getenv("NVM_DIR"))
    push_codex_cli_candidates_from_version_dirs(list, fs::path(nvm) / "versions/node", {"bin", "codex"});
  if (const char* fnm = std::getenv("FNM_DIR"))
    push_codex_cli_candidates_from_version_dirs(list, fs::path(fnm) / "node-versions", {"installation", "bin", "codex"});

  const fs::path home = config::get_home_dir();
  for (const char* relative :
       {".nvm/current/bin/codex", ".volta/bin/codex", ".asdf/shims/codex", ".local/share/mise/shims/codex",
        ".config/mise/shims/codex", ".local/bin/codex", ".npm-global/bin/codex", ".npm-packages/bin/codex",
        ".local/share/pnpm/codex", "Library/pnpm/codex"})
    push_existing_codex_cli_candidate(list, home / relative);

  push_codex_cli_candidates_from_version_dirs(list, home / ".nvm/versions/node", {"bin", "codex"});
  push_codex_cli_candidates_from_version_dirs(list, home / ".local/share/fnm/node-versions", {"installation", "bin", "codex"});
  push_codex_cli_candidates_from_version_dirs(list, home / "Library/Application Support/fnm/node-versions",
                                              {"installation", "bin", "codex"});
  push_desktop_codex_cli_candidates(list, home);
  // Returning a member of a local does not move by itself; without std::move the vector would be
  // copied.
  return std::move(list.paths);
}

std::string CodexBundledModelsError::to_string() const {
  return kind == Kind::NotFound ? std::string("本机找不到 Codex 命令行") : message;
}

std::string codex_cli_stamp(const BundledModelsOptions& options) {
  const std::string search_path = child_search_path(options);
  std::string stamp;
  for (const auto& candidate : codex_cli_candidates()) {
    const auto file = candidate_file(candidate, search_path);
    struct stat st {};
    // stat follows links, so an upgrade that replaces a link's target changes the stamp. A file
    // that vanishes after the lookup is passed over.
    if (!file || ::stat(file->c_str(), &st) != 0) continue;
    // Nanoseconds are padded to nine digits: 42 ns past second 1700000000 is written
    // 1700000000.000000042.
    stamp += fmt::format("{}\n{} {} {} {}.{:09}\n", path_text(*file), st.st_dev, st.st_ino, st.st_size,
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return stamp;
}

std::expected<std::vector<boost::json::value>, CodexBundledModelsError> load_codex_bundled_models(
    const BundledModelsOptions& options) {
  auto log = log::get("codex_config");
  const std::string process_path = child_search_path(options);

  // Overwritten by each failure. If it is still unset after the loop, each candidate was absent,
  // which is what NotFound means.
  std::optional<std::string> last_error;
  for (const auto& candidate : codex_cli_candidates()) {
    const std::string shown = path_text(candidate);
    platform::SpawnOptions opts;
    opts.program = candidate.string();
    opts.args = {"debug", "models", "--bundled"};
    // A fresh copy for each candidate, so one candidate's folder does not stay on the PATH of the
    // next.
    std::string path = process_path;
    const std::string parent = path_text(candidate.parent_path());
    // The bare "codex" has no parent and keeps the PATH as it is. For /opt/homebrew/bin/codex,
    // "/usr/bin:/bin" becomes "/opt/homebrew/bin:/usr/bin:/bin".
    if (!parent.empty()) path = platform::merge_path_segments(parent, path);
    opts.env.set("PATH", path);
    opts.isolate_process_group = true;

    auto child = platform::spawn(opts);
    if (!child) {
      // Must leave last_error alone, otherwise a machine without Codex would report a failed start
      // instead of NotFound.
      if (child.error() == std::errc::no_such_file_or_directory) continue;
      log->debug("failed to run `{} debug models --bundled`: {}", shown, child.error().message());
      last_error = fmt::format("`{}` 启动失败: {}", shown, child.error().message());
      continue;
    }
    // The deadline is made anew for each candidate, so waits add up: three hanging programs at 20
    // s each hold the caller for about a minute.
    auto output =
        platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(options.candidate_timeout));
    if (!output) {
      log->debug("`{} debug models --bundled` failed: {}", shown, output.error());
      last_error = fmt::format("`{} debug models --bundled` 失败: {}", shown, output.error());
      continue;
    }
    // Tested before the output is parsed, so a list printed by a program that then exits with an
    // error is not used.
    if (!output->status.success()) {
      std::string err = platform::decode_command_output(output->stderr_bytes);
      log->debug("`{} debug models --bundled` failed: {}", shown, err);
      last_error = fmt::format("`{} debug models --bundled` 失败（{}）: {}", shown, output->status.to_string(),
                               trim_unicode_whitespace(err));
      continue;
    }
    auto value = formats::json::parse(output->stdout_bytes);
    if (!value) {
      log->debug("Failed to parse `{} debug models --bundled` output: {}", shown, value.error().to_string());
      last_error = fmt::format("`{} debug models --bundled` 的输出不是 JSON: {}", shown, value.error().to_string());
      continue;
    }
    // as_object needs an object, so other JSON values become null here and end in the same "no
    // models" message as a missing member.
    const boost::json::value* models = value->is_object() ? value->as_object().if_contains("models") : nullptr;
    if (models == nullptr || !models->is_array() || models->as_array().empty()) {
      last_error = fmt::format("`{} debug models --bundled` 的输出里没有模型", shown);
      continue;
    }
    // The elements are copied out because the array belongs to value, which ends with this
    // iteration.
    const auto& array = models->as_array();
    return std::vector<boost::json::value>(array.begin(), array.end());
  }
  if (last_error) return std::unexpected(CodexBundledModelsError{CodexBundledModelsError::Kind::Message, *last_error});
  return std::unexpected(CodexBundledModelsError{CodexBundledModelsError::Kind::NotFound, {}});
}

}  // namespace vevodaz::codex_config
