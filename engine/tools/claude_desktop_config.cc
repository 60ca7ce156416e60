#include "engine/tools/claude_desktop_config.h"

#include <string>

#include "engine/core/unicode_text.h"
#include "engine/platform/paths.h"

namespace vevodaz::claude_desktop_config {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_claude_safe_model_id(std::string_view id) {
  const std::string t = ascii_lower(trim_unicode_whitespace(id));
  if (t.find("[1m]") != std::string::npos) return false;
  std::string_view rest = t;
  if (rest.starts_with("anthropic/claude-")) {
    rest.remove_prefix(17);
  } else if (rest.starts_with("claude-")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  for (std::string_view family : {"sonnet-", "opus-", "haiku-", "fable-"}) {
    if (rest.starts_with(family)) return rest.size() > family.size();
  }
  return false;
}

std::optional<std::string_view> claude_role_keyword(std::string_view text) {
  const std::string t = ascii_lower(text);
  for (std::string_view keyword : {"opus", "haiku", "fable", "sonnet"}) {
    if (t.find(keyword) != std::string::npos) return keyword;
  }
  return std::nullopt;
}

int claude_role_rank(std::string_view text) {
  const auto keyword = claude_role_keyword(text);
  if (!keyword) return 4;
  if (*keyword == "sonnet") return 0;
  if (*keyword == "opus") return 1;
  if (*keyword == "fable") return 2;
  return 3;
}

bool is_mimo_identifier(std::string_view text) { return ascii_lower(text).find("mimo") != std::string::npos; }

Result<std::filesystem::path> get_config_library_path() {
  auto support = platform::app_support_dir();
  if (!support) return std::unexpected(AppError::config("无法确定 Claude Desktop 的应用支持目录"));
  return *support / "Claude-3p" / "configLibrary";
}

}  // namespace vevodaz::claude_desktop_config
