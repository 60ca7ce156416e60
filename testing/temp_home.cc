/*
 * Points the process environment at a fresh temporary directory for the lifetime of one object,
 * then undoes both. Old values go into `saved_env_` before a variable changes; the destructor
 * replays that map and then deletes the tree. Since the environment belongs to the whole process,
 * homes that overlap must be destroyed in reverse order of construction, or the variables end up
 * naming a directory that is gone.
 */
#include "testing/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vevodaz::testing {
namespace {

// The constructor's local `set` calls setenv without saving, so a variable set through it must be
// listed here or its old value is lost.
constexpr const char* kVars[] = {"VEVODAZ_TEST_HOME", "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_CACHE_HOME",    "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// Saved and restored, left as they are: the search path and the user's shell.
constexpr const char* kKeptVars[] = {"PATH", "SHELL"};

// The tools' own variables and those of their installers and version managers: a test never sees
// the developer's values.
constexpr const char* kClearedVars[] = {
    "CODEX_HOME",       "KIMI_CODE_HOME",      "KIMI_DISABLE_OAUTH_LOCK", "DSH_HOME",   "MINIMAX_DATA_DIR",
    "MAVIS_DATA_DIR",   "PI_CODING_AGENT_DIR", "PI_CONFIG_DIR",    "PI_PROFILE",
    "OMP_PROFILE",      "COPILOT_HOME",        "COPILOT_PROVIDERS_CONFIG",
    "WORKBUDDY_CONFIG_DIR", "HERMES_HOME",     "NVM_DIR",          "FNM_DIR",
    "NPM_CONFIG_PREFIX", "VOLTA_HOME",         "ASDF_DATA_DIR",    "MISE_DATA_DIR",
    "PNPM_HOME",        "KIMI_INSTALL_DIR",    "MCODE_INSTALL_DIR", "GROK_BIN_DIR",
    "OPENCODE_INSTALL_DIR", "XDG_BIN_DIR",     "GOPATH"};

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of `pattern`. A throw here
  // leaves the environment untouched, which matters because the destructor does not run for a
  // constructor that threw.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* var : kVars) save_env(var);
  for (const char* var : kKeptVars) save_env(var);
  for (const char* var : kClearedVars) unset_env(var);
  auto set = [](const char* var, const std::filesystem::path& p) { ::setenv(var, p.c_str(), 1); };
  set("VEVODAZ_TEST_HOME", root_);
  set("HOME", root_);
  set("XDG_CONFIG_HOME", root_ / ".config");
  set("XDG_DATA_HOME", root_ / ".local/share");
  set("XDG_CACHE_HOME", root_ / ".cache");
  set("XDG_STATE_HOME", root_ / ".local/state");
  // The runtime folder is created here with mode 0700 whatever the umask; the other XDG folders
  // are named but not created.
  std::filesystem::create_directories(root_ / ".runtime");
  ::chmod((root_ / ".runtime").c_str(), 0700);
  set("XDG_RUNTIME_DIR", root_ / ".runtime");
  // The interface language a test sees when its settings name none: English, whatever the
  // developer's locale (LANGUAGE is the first variable the locale lookup reads).
  set_env("LANGUAGE", "en");
}

TempHome::~TempHome() {
  // An empty optional means the variable was unset before, which differs from a variable that held
  // an empty string.
  for (auto& [var, value] : saved_env_) {
    if (value) ::setenv(var.c_str(), value->c_str(), 1);
    else ::unsetenv(var.c_str());
  }
  // The error_code overloads keep filesystem errors from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment that descends into this folder, so the walk can open it. chmod
    // follows symlinks, so links are skipped to leave folders outside the home alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root_.c_str(), 0700);
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempHome::write(const std::filesystem::path& relative, std::string_view bytes) const {
  // An absolute `relative` would replace `root_` in this join and write outside the home.
  auto full = root_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return full;
}

void TempHome::save_env(const std::string& name) {
  // The first value saved wins: with "a" in place before, setting "b" and then "c" still restores
  // "a".
  if (saved_env_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // Copies the text, because a later setenv may invalidate the pointer from getenv.
  saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void TempHome::set_env(const std::string& name, const std::string& value) {
  save_env(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void TempHome::unset_env(const std::string& name) {
  save_env(name);
  ::unsetenv(name.c_str());
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Inserting an empty buffer sets the failbit on `ss`, yet `str()` still gives "", so an empty
  // file stays distinct from one that cannot be opened.
  ss << in.rdbuf();
  return ss.str();
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // A failed lstat gives 0, the same result as a path with no permission bits set.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vevodaz::testing
