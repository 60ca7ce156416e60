#include "engine/services/claude_account/layout.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/engine.h"
#include "engine/settings/claude_paths.h"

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

// Keychain account names Claude Code accepts as they are.
bool plain_account_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

constexpr std::string_view kFallbackAccount = "claude-code-user";

std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return unicode_lower(path_display(ec ? path : canonical));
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

std::string keychain_account() {
  std::string candidate;
  if (const char* user = std::getenv("USER");
      user != nullptr && *user != '\0' && formats::text::is_valid_utf8(user)) {
    candidate = user;
  } else {
    candidate = path_display(config::get_home_dir().filename());
  }
  return plain_account_name(candidate) ? candidate : std::string(kFallbackAccount);
}

std::string keychain_service(const fs::path& config_dir) {
  return "Claude Code-credentials-" + live::sha256_hex(path_display(config_dir)).substr(0, 8);
}

bool same_path(const fs::path& a, const fs::path& b) { return canonical_text(a) == canonical_text(b); }

Result<void> assert_config_dir(const fs::path& engine_dir, const fs::path& dir) {
  const std::string shown = path_display(dir);
  if (trim_unicode_whitespace(shown).empty() || !dir.is_absolute()) {
    return std::unexpected(AppError::message(fmt::format("账号目录必须是绝对路径: {}", shown)));
  }
  for (const fs::path& part : dir) {
    if (part == "..") return std::unexpected(AppError::message(fmt::format("账号目录不能包含 `..`: {}", shown)));
  }
  const std::vector<std::string> root = components(engine_dir / kAccountsDir);
  const std::vector<std::string> parts = components(dir);
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
    return std::unexpected(AppError::message(fmt::format("账号目录不在 Vevodaz 的账号根下: {}", shown)));
  }
  if (same_path(dir, config::get_home_dir() / ".claude") || same_path(dir, config::get_claude_config_dir())) {
    return std::unexpected(AppError::message("不能把默认的 Claude 配置目录当作账号目录"));
  }
  return {};
}

}  // namespace vevodaz::services::claude_account::layout
