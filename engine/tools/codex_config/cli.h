// Codex's command-line program: every copy installed on this machine, the copies inside the
// ChatGPT and Codex desktop applications, and the model list the program carries with it.
//
//   for (const auto& path : codex_config::codex_cli_candidates()) ...   // most preferred first
//   auto desktop = codex_config::codex_desktop_cli();                    // none without the apps
//   auto models = codex_config::load_codex_bundled_models();
//   if (!models) log->warn("{}", models.error().to_string());           // "本机找不到 Codex 命令行"
//
// Codex is installed through npm under one of several Node version managers, through Homebrew,
// or comes inside a desktop application; the candidate list covers them in a fixed order of
// preference. Unreadable folders, missing files and bad package files only leave candidates out.
// Each run of a candidate program leads its own process group and is killed with it at its limit,
// so a hanging program cannot hold a caller (the official model rows wait on this under their
// cache lock). Blocking; callable from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::codex_config {

// An ordered list of program paths without duplicates. Two paths are the same when their texts
// (invalid UTF-8 replaced) are equal; links are not resolved, so one program reached through two
// spellings is listed twice. A duplicate is dropped; the first place stands.
struct CodexCliCandidates {
  std::vector<std::filesystem::path> paths;
  std::unordered_set<std::string> seen;
};

// Appends `path` unless it is already listed.
void push_codex_cli_candidate(CodexCliCandidates& list, const std::filesystem::path& path);
// The same, only when `path` can be looked up (a file or a folder, following links).
void push_existing_codex_cli_candidate(CodexCliCandidates& list, const std::filesystem::path& path);
// For a Node version manager's version folders: each entry of `dir` joined with `parts`, kept
// where it can be looked up, pushed in ascending path order compared byte by byte (v18.20.4,
// v20.11.0, v9.0.0). A folder that cannot be listed adds nothing.
void push_codex_cli_candidates_from_version_dirs(CodexCliCandidates& list, const std::filesystem::path& dir,
                                                 const std::vector<std::string>& parts);
// The desktop applications' programs that exist: for ChatGPT.app, then Codex.app, under
// /Applications, then <home>/Applications: "Contents/Resources/codex-cli/bin/codex", then
// "Contents/Resources/codex".
void push_desktop_codex_cli_candidates(CodexCliCandidates& list, const std::filesystem::path& home);

// The first desktop program, or none.
std::optional<std::filesystem::path> codex_desktop_cli();

// The "version" strings of the desktop applications' "Contents/Resources/codex-cli/codex-package.json",
// ChatGPT.app before Codex.app, /Applications before <home>/Applications; a missing, unreadable or
// malformed file, or a "version" that is not a string, adds nothing. Not de-duplicated.
std::vector<std::string> codex_desktop_cli_versions();

// Every candidate program, most preferred first: the bare name "codex" (found through the PATH
// the child is given), /opt/homebrew/bin/codex, /usr/local/bin/codex and
// /home/linuxbrew/.linuxbrew/bin/codex, all unchecked; then, where they exist, the programs under
// $NPM_CONFIG_PREFIX/bin, $VOLTA_HOME/bin, $ASDF_DATA_DIR/shims, $MISE_DATA_DIR/shims and $PNPM_HOME
// (a variable counts when present, even empty); the Node versions of $NVM_DIR and $FNM_DIR; the
// usual folders under the home; the home's nvm and fnm Node versions; the desktop programs.
std::vector<std::filesystem::path> codex_cli_candidates();

// Why no built-in model list could be read.
struct CodexBundledModelsError {
  enum class Kind {
    NotFound,  // no candidate program exists
    Message,   // the failure of the last candidate that started
  };
  Kind kind;
  std::string message;  // Message only

  // "本机找不到 Codex 命令行" for NotFound; the message itself otherwise.
  std::string to_string() const;
  friend bool operator==(const CodexBundledModelsError&, const CodexBundledModelsError&) = default;
};

struct BundledModelsOptions {
  // The limit of each candidate's run.
  std::chrono::nanoseconds candidate_timeout = std::chrono::seconds(20);
  // The login shell's PATH to use; unset: platform::cached_login_shell_path().
  std::optional<std::optional<std::string>> login_shell_path;
};

// What tells the Codex programs `load_codex_bundled_models` would try apart, as they are now: for
// each candidate that exists (a bare name looked up on the PATH its run would get), the file's
// path, device, file number, size and modification time, in candidate order. The same stamp means
// the same programs and so the same built-in model list; installing, upgrading or removing Codex
// changes it. Runs no program; blocking only for the login shell's PATH the first time.
std::string codex_cli_stamp(const BundledModelsOptions& options = {});

// The "models" array that `codex debug models --bundled` prints, its elements unchanged and in
// order, from the first candidate of `codex_cli_candidates` that prints a non-empty one. Each
// candidate runs with its own folder first on PATH, then the login shell's segments, then this
// process's, so a Node-based install finds its own Node. A candidate that does not exist is
// skipped without a trace; any other failure is remembered and the next one tried:
//   "`{}` 启动失败: {}"                              the start failed
//   "`{} debug models --bundled` 失败（{}）: {}"      unsuccessful status, standard error
//   "`{} debug models --bundled` 失败: {}"            the run passed its limit (killed with its
//                                                    group) or could not be waited for
//   "`{} debug models --bundled` 的输出不是 JSON: {}"   not one JSON value
//   "`{} debug models --bundled` 的输出里没有模型"       no "models" array, or an empty one
// Error: the last remembered failure, else NotFound.
[[nodiscard]] std::expected<std::vector<boost::json::value>, CodexBundledModelsError> load_codex_bundled_models(
    const BundledModelsOptions& options = {});

}  // namespace vevodaz::codex_config
