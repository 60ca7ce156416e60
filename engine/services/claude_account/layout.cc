#include "engine/services/claude_account/layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/unicode_text.h"

namespace vevodaz::services::claude_account::layout {
namespace {

namespace fs = std::filesystem;

// The path's components as texts. Empty pieces (repeated or trailing separators) and "." steps
// are no components; the root stays one ("/"), ".." stays one.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

fs::path config_dir(const fs::path& engine_dir, std::string_view local_id) {
  return engine_dir / kAccountsDir / fs::path(std::string(local_id)) / kConfigDir;
}

bool valid_local_id(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_account_config_dir(const fs::path& engine_dir, std::string_view dir_text) {
  const std::string_view trimmed = trim_unicode_whitespace(dir_text);
  if (trimmed.empty()) return false;
  const std::vector<std::string> dir = components(fs::path(std::string(trimmed)));
  const std::vector<std::string> root = components(engine_dir / kAccountsDir);
  if (dir.size() != root.size() + 2 || !std::equal(root.begin(), root.end(), dir.begin())) return false;
  return valid_local_id(dir[root.size()]) && dir[root.size() + 1] == kConfigDir;
}

}  // namespace vevodaz::services::claude_account::layout
