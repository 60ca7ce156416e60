/*
 * Works out the engine's directories anew on each call and turns paths into text keys that compare
 * without file access. The engine directory takes the override first and otherwise builds on the
 * home directory. Containment is decided on two such keys, so spellings that differ only in "."
 * steps or extra separators count as one path.
 */
#include "engine/core/config.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/core/app_store.h"
#include "engine/core/error.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/platform/paths.h"

namespace vevodaz::config {

std::filesystem::path get_home_dir() {
  if (const char* v = std::getenv("VEVODAZ_TEST_HOME"); v != nullptr) {
    std::string text = path_display(std::filesystem::path(v));
    std::string_view trimmed = trim_unicode_whitespace(text);
    // Copies the text, since `trimmed` only views the local `text`. A blank value falls through to
    // the system's home.
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (auto home = platform::os_home_dir()) return *home;
  log::get("config")->warn("无法获取用户主目录，回退到当前目录");
  return ".";
}

std::filesystem::path get_app_config_dir() {
  if (auto dir = app_store::get_app_config_dir_override()) return *dir;
  return get_home_dir() / ".vantrel" / "vevodaz";
}

std::string comparable_path_key(const std::filesystem::path& path) {
  // Collected components; the root is kept as "/". A ".." removes the last ordinary component
  // and is itself kept when there is none (at the start, after the root or after another "..").
  std::vector<std::string> parts;
  bool rooted = false;
  for (const auto& component : path) {
    const std::string& c = component.native();
    // Path iteration yields an empty last component for a trailing separator, so "/a/b/" and
    // "/a/b" build the same parts.
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      rooted = true;
      continue;
    }
    if (c == "..") {
      // For "a/../../b" the first ".." removes "a", the second finds nothing and stays, and the
      // key is "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string key = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '/';
    key += parts[i];
  }
  key = path_display(std::filesystem::path(key));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string root_key = comparable_path_key(root);
  std::string key = comparable_path_key(path);
  if (key == root_key) return true;
  // "/" already ends in the separator that the general test expects after the root: for "/etc"
  // that test would look at key[1], which is 'e'.
  if (root_key == "/") return key.size() > 1 && key.front() == '/';
  // The size test keeps the index in range. For "/a/bc" under "/a/b", key[4] is 'c' and not a
  // separator, so it is refused.
  return key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == '/';
}

}  // namespace vevodaz::config
