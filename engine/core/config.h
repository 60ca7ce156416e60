// Where the engine's things live: the home directory as the engine sees it, the engine directory,
// and a lexical path comparison.
//
//   auto db = config::get_app_config_dir() / "vevodaz.db";      // ~/.vantrel/vevodaz/vevodaz.db
//   if (config::path_is_within(config::get_home_dir(), candidate)) { ... }
//
// Every engine file path is derived from `get_home_dir()`, so a test moves the whole engine to a
// scratch home by setting "VEVODAZ_TEST_HOME". Nothing is cached: a change of that variable takes
// effect on the next call. Nothing here creates a directory. Callable from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace vevodaz::config {

// The home directory: "VEVODAZ_TEST_HOME" trimmed of white space when that is set and not blank,
// else the operating system's home of the current user, else "." (logged as a warning).
std::filesystem::path get_home_dir();

// The engine directory: the in-memory override (app_store.h) when set, else
// get_home_dir() / ".vantrel/vevodaz".
std::filesystem::path get_app_config_dir();

// A text key for comparing paths without touching the file system: "." steps dropped, ".." steps
// applied lexically (a ".." with nothing before it to remove is kept), repeated and trailing
// separators gone, the root kept as "/". Case-sensitive and byte-exact, invalid UTF-8 replaced by
// U+FFFD. No link is followed.
std::string comparable_path_key(const std::filesystem::path& path);

// True when `path` is `root` or lies beneath it, by comparable keys only ("/a/bc" is not within
// "/a/b").
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vevodaz::config
