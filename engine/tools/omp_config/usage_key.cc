/*
 * Turns the `apiKey` text of a provider's settings into a key by trying the process environment
 * and then a list of ".env" files. usage_credentials takes the URL and the text out of the JSON
 * and hands the text to resolve_usage_api_key, which walks the paths from candidate_files in order
 * and lets last_assignment search each file. A source that fails or gives an empty value hands
 * over to the next one. When none answers, the text itself comes back, so callers see a literal
 * key and an unresolved name alike.
 */
#include "engine/tools/omp_config/usage_key.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"
#include "engine/settings/accessors.h"
#include "engine/tools/omp_config/models_text.h"
#include "engine/tools/omp_config/paths.h"
#include "engine/tools/omp_config/validation.h"

namespace vevodaz::omp_config {
namespace fs = std::filesystem;
namespace {

// Plain ASCII ranges keep the answer independent of the locale, and bytes of multi-byte UTF-8
// characters fail them.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_variable_name(std::string_view s) {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s) {
    if (!is_name_start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

// The last assignment of `name` in a ".env" text: its value, possibly empty; none without one.
std::optional<std::string> last_assignment(std::string_view text, std::string_view name) {
  std::size_t end = text.size();
  while (true) {
    // Lines are read from the end backwards, so the first match is the last assignment. At `end` 0
    // the subtraction would wrap and rfind would search the whole text again: for "\nA=1" the loop
    // would then never finish.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    if (const auto eq = line.find('='); eq != std::string_view::npos && trim(line.substr(0, eq)) == name) {
      std::string_view rest = trim(line.substr(eq + 1));
      // A quoted value runs to the next quote of the same kind, without escapes, and keeps its
      // spaces and '#'. Text after the closing quote is dropped; without a closing quote the rest
      // of the line is the value.
      if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`')) {
        const std::size_t close = rest.find(rest.front(), 1);
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      // Unquoted text ends at the first '#', with or without a space before it: "a#b" gives "a".
      return std::string(trim(rest.substr(0, rest.find('#'))));
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !formats::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<fs::path> candidate_files() {
  std::vector<fs::path> out;
  // An override takes the place of the agent directory, so only one of the two is ever a
  // candidate.
  if (auto dir = settings::get_override_dir(AppType::Omp)) {
    out.push_back(*dir / ".env");
  } else if (auto agent = get_omp_native_agent_dir()) {
    out.push_back(*agent / ".env");
  }
  const fs::path home = config::get_home_dir();
  if (auto profile = get_omp_active_profile()) {
    const auto config_text = env_text("PI_CONFIG_DIR");
    std::optional<std::string_view> config_view;
    // The view borrows from `config_text`, which must stay alive until native_agent_dir has
    // returned. An empty variable counts as unset.
    if (config_text && !config_text->empty()) config_view = *config_text;
    // The file sits one level above the agent directory: ".omp/agent" leads to ".omp/.env", and
    // ".omp/profiles/work/agent" to ".omp/profiles/work/.env".
    if (auto agent = native_agent_dir(home, config_view, *profile)) out.push_back(agent->parent_path() / ".env");
  }
  out.push_back(home / ".env");
  return out;
}

}  // namespace

std::string resolve_usage_api_key(std::string_view value) {
  if (value.starts_with('!')) return {};
  const std::string name(value);
  // An environment name cannot contain '=', and an embedded NUL would cut the C string short and
  // look up a different variable.
  if (!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos) {
    if (auto v = env_text(name.c_str()); v && !v->empty()) return *v;
  }
  // Literal keys leave here before any file is read; "sk-literal" fails on its hyphen.
  if (!is_variable_name(value)) return name;
  for (const fs::path& path : candidate_files()) {
    auto bytes = read_bytes(path);
    if (!bytes || !*bytes || !formats::text::is_valid_utf8(**bytes)) continue;
    if (auto found = last_assignment(**bytes, value); found && !found->empty()) return *found;
  }
  return name;
}

std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings) {
  std::string url = provider_base_url(settings).value_or("");
  std::string key;
  if (const auto* o = settings.if_object()) {
    if (const auto* v = o->if_contains("apiKey"); v != nullptr && v->is_string()) {
      key = std::string(v->get_string().data(), v->get_string().size());
    }
  }
  return {std::move(url), resolve_usage_api_key(key)};
}

}  // namespace vevodaz::omp_config
