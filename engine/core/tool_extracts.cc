/*
 * Reads the settings of other tools (TOML or JSON) and pulls out what is needed to call their
 * providers: request URLs, API keys, model details, and a provider card built from an older
 * settings layout. Each tool has its own namespace, and the helpers in the first anonymous
 * namespace serve several of them. Settings text or JSON comes in as an argument; the environment,
 * and for one tool ".env" files, are read afresh on each call, so nothing is cached and results
 * follow the process environment. Failures come back as an empty optional, an error Result or, for
 * key lookup, an empty string.
 */
#include "engine/core/tool_extracts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }
std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// Both handlers give none, so callers cannot tell a syntax error from another failure such as
// running out of memory.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The pointer refers into `t`, so it is valid only while that table lives unchanged. A missing key
// and a value that is not a string both give null.
const std::string* toml_string(const toml::table& t, std::string_view key) {
  const auto* v = t.get_as<std::string>(key);
  return v ? &v->get() : nullptr;
}

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  // Callers pass names taken from configuration, and in omp_config even a whole key that may be
  // literal, so text that can never name a variable is turned away before getenv.
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v || !formats::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Plain ASCII ranges keep the answer independent of the locale and well defined for bytes above
// 0x7F, which isalpha would not accept as a negative char.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_variable_name(std::string_view s) {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// The top-level "baseUrl" when non-empty, else the first non-empty "baseUrl" of "models".
std::optional<std::string> first_base_url(const json::object& provider) {
  // A "baseUrl" of another type or an empty one counts as missing, so the search goes on to the
  // models.
  if (const auto* v = provider.if_contains("baseUrl"); v && v->is_string() && !v->get_string().empty()) {
    return std::string(view(v->get_string()));
  }
  if (const auto* models = provider.if_contains("models"); models && models->is_array()) {
    for (const auto& m : models->get_array()) {
      const auto* obj = m.if_object();
      const auto* v = obj ? obj->if_contains("baseUrl") : nullptr;
      if (v && v->is_string() && !v->get_string().empty()) return std::string(view(v->get_string()));
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
namespace grok_config {
namespace {

// Blank text counts as absent, so a set optional here holds at least one character that is not
// whitespace.
std::optional<std::string> optional_non_empty_string(const toml::table& t, std::string_view key) {
  const auto* s = toml_string(t, key);
  if (!s) return std::nullopt;
  const std::string_view trimmed = trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Follows "default" in [models] to the table of that name under [model]. With default = "m1" it
// reads [model.m1]. Four strings and an integer "context_window" are required, and one missing or
// of another type gives none for the whole configuration; "api_key" and "env_key" may be absent.
std::optional<GrokModelConfig> extract_model_config(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::nullopt;
  const auto* models = doc->get_as<toml::table>("models");
  const auto* def = models ? toml_string(*models, "default") : nullptr;
  const auto* model = doc->get_as<toml::table>("model");
  if (!def || !model) return std::nullopt;
  // The name is looked up as one key, not as a dotted path: a default of "a.b" matches
  // [model."a.b"] but not [model.a.b].
  const auto* table = model->get_as<toml::table>(trim(*def));
  if (!table) return std::nullopt;
  // Checking all four keys here is what lets the code below dereference toml_string without
  // testing for null again. Only presence and type are checked, so an empty string passes.
  for (std::string_view key : {"model", "base_url", "name", "api_backend"}) {
    if (!toml_string(*table, key)) return std::nullopt;
  }
  const auto* window = table->get_as<std::int64_t>("context_window");
  if (!window) return std::nullopt;
  GrokModelConfig out;
  out.table_name = std::string(trim(*def));
  out.model = std::string(trim(*toml_string(*table, "model")));
  // Trailing slashes go so that a path can be appended with its own: "host/v1//" becomes
  // "host/v1". The view points into `doc` and is copied before the table is destroyed.
  std::string_view url = *toml_string(*table, "base_url");
  while (url.ends_with('/')) url.remove_suffix(1);
  out.base_url = std::string(url);
  out.name = std::string(trim(*toml_string(*table, "name")));
  out.api_backend = std::string(trim(*toml_string(*table, "api_backend")));
  out.api_key = optional_non_empty_string(*table, "api_key");
  out.env_key = optional_non_empty_string(*table, "env_key");
  out.context_window = window->get();
  return out;
}

std::optional<std::string> extract_base_url(std::string_view config_text) {
  auto model = extract_model_config(config_text);
  if (!model) return std::nullopt;
  return std::move(model->base_url);
}

// A key written in the configuration wins over the variable named by "env_key", which is read only
// when "api_key" is absent or blank. An unset or blank variable gives none, even though the URL is
// known.
std::optional<std::pair<std::string, std::string>> extract_credentials(std::string_view config_text) {
  auto model = extract_model_config(config_text);
  if (!model) return std::nullopt;
  if (model->api_key) return std::pair{std::move(model->base_url), std::move(*model->api_key)};
  if (model->env_key) {
    if (auto value = env_text(*model->env_key)) {
      const std::string_view trimmed = trim(*value);
      if (!trimmed.empty()) return std::pair{std::move(model->base_url), std::string(trimmed)};
    }
  }
  return std::nullopt;
}

// Compares with the key after trimming, so `placeholder` must have no surrounding whitespace to
// match. A key that would come from "env_key" is not considered.
bool has_proxy_placeholder(std::string_view config_text, std::string_view placeholder) {
  auto model = extract_model_config(config_text);
  return model && model->api_key && *model->api_key == placeholder;
}

}  // namespace grok_config

// ---------------------------------------------------------------------------------------------
namespace pi_config {

Result<std::string> provider_base_url(const json::value& provider) {
  const auto* obj = provider.if_object();
  if (!obj) return std::unexpected(AppError::invalid_input("Pi provider configuration must be an object"));
  if (auto url = first_base_url(*obj)) return *url;
  return std::unexpected(AppError::invalid_input("Pi provider has no request URL"));
}

// Expands $NAME and ${NAME} from the environment; "$$" gives "$" and "$!" gives "!". With TOK=ab
// and N1=9, "k-${TOK}-$N1." becomes "k-ab-9.". One variable that is unset or empty makes the whole
// result empty, so a partly filled key is never returned. A value starting with "!" also gives an
// empty result.
std::string resolve_usage_api_key(std::string_view value) {
  if (value.starts_with('!')) return {};
  std::string out;
  std::size_t i = 0;
  // Appends the variable's value; false when it is unset, not valid text or empty.
  auto substitute = [&out](std::string_view name) {
    auto v = env_text(std::string(name));
    if (!v || v->empty()) return false;
    out += *v;
    return true;
  };
  while (i < value.size()) {
    const char c = value[i];
    // A "$" that ends the text is plain; testing this first keeps the read of value[i + 1] in
    // range.
    if (c != '$' || i + 1 == value.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = value[i + 1];
    if (next == '$' || next == '!') {
      out.push_back(next);
      i += 2;
    } else if (next == '{') {
      const std::size_t close = value.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back('$');  // the "{" is copied as plain text next
        ++i;
        continue;
      }
      const std::string_view name = value.substr(i + 2, close - i - 2);
      if (is_variable_name(name)) {
        if (!substitute(name)) return {};
      } else {
        // Braces around something that is not a variable name, such as "${1x}" or "${}", are
        // copied unchanged, both braces included.
        out.append(value.substr(i, close - i + 1));
      }
      i = close + 1;
    } else if (is_name_start(next)) {
      // Takes the longest run of name characters, so "$KEY_x" reads KEY_x; braces are needed to
      // end the name earlier, as in "${KEY}_x".
      std::size_t end = i + 1;
      while (end < value.size() && is_name_char(value[end])) ++end;
      if (!substitute(value.substr(i + 1, end - i - 1))) return {};
      i = end;
    } else {
      out.push_back('$');
      ++i;
    }
  }
  return out;
}

}  // namespace pi_config

// ---------------------------------------------------------------------------------------------
namespace omp_config {
namespace {

// In bytes: 1 MiB.
constexpr std::uintmax_t kEnvFileLimit = 1048576;

// Accepts 1 to 64 bytes of lowercase ASCII letters, digits, ".", "-" and "_", starting with a
// letter or digit and not ending in a dot. The name becomes a directory, so Windows device names
// are refused too.
bool valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front()) || name.back() == '.') return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  // Windows reserves a device name whatever its extension, so only the part before the first dot
  // is compared, in upper case: "con.old" is refused as CON and "com1.x" as COM1, while "com10"
  // has five characters and passes.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL"}) {
    if (stem == reserved) return false;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

// None when no profile is selected; an error for a name Oh My Pi would refuse.
Result<std::optional<std::string>> normalize_profile(std::optional<std::string_view> text) {
  const std::string_view trimmed = trim(text.value_or(""));
  if (trimmed.empty() || trimmed == "default") return std::optional<std::string>{};
  if (valid_profile_name(trimmed)) return std::optional<std::string>{std::string(trimmed)};
  return std::unexpected(AppError::config(fmt::format("Invalid Oh My Pi profile: {}", trimmed)));
}

// Unlike env_text, this returns invalid UTF-8 as it is, so a caller can report it or use the bytes
// as a path instead of taking the variable for unset.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// PI_PROFILE counts only when OMP_PROFILE is not set at all. An OMP_PROFILE that is set but empty,
// or "default", still hides it and selects no profile.
Result<std::optional<std::string>> active_profile() {
  auto profile = env_raw("OMP_PROFILE");
  if (!profile) profile = env_raw("PI_PROFILE");
  if (profile && !formats::text::is_valid_utf8(*profile)) {
    return std::unexpected(AppError::config(fmt::format("Invalid Oh My Pi profile: {}", *profile)));
  }
  return normalize_profile(profile);
}

fs::path config_dir(const fs::path& home) {
  auto text = env_text("PI_CONFIG_DIR");
  if (!text || text->empty()) return home / ".omp";
  // Leading slashes must go because joining a path with an absolute one discards the left side:
  // home / "/x" would be just "/x". A value of only slashes means the home directory itself.
  std::string_view rel = *text;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel.empty() ? home : home / rel;
}

// The agent directory Oh My Pi uses, from the environment.
Result<fs::path> native_agent_dir_from_env(const fs::path& home) {
  VZ_TRY(auto profile, active_profile());
  const fs::path c = config_dir(home);
  // A selected profile decides the directory alone; PI_CODING_AGENT_DIR matters only without one.
  if (profile) return c / "profiles" / *profile / "agent";
  auto agent_dir = env_raw("PI_CODING_AGENT_DIR");
  if (!agent_dir || agent_dir->empty()) return c / "agent";
  // Reached only when no profile is active, so PI_PROFILE can still name one here only if
  // OMP_PROFILE hides it. With OMP_PROFILE=default, PI_PROFILE=work and PI_CODING_AGENT_DIR equal
  // to work's own agent directory, the result is the default agent directory, not the one of the
  // profile that was overridden.
  std::optional<std::string> env_profile;
  if (auto pi = env_text("PI_PROFILE")) {
    if (auto p = normalize_profile(*pi)) env_profile = *p;
  }
  const fs::path dir(*agent_dir);
  if (env_profile && dir == c / "profiles" / *env_profile / "agent") return c / "agent";
  if (dir.is_absolute()) return dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(AppError::config(fmt::format("Cannot resolve Oh My Pi agent directory: {}", ec.message())));
  return cwd / dir;
}

// The last assignment of `name` in a ".env" text: its value, or "" when it is empty.
std::optional<std::string> find_assignment(std::string_view text, std::string_view name) {
  std::size_t end = text.size();
  while (true) {
    // At end == 0, end - 1 would wrap to the largest size and rfind would search the whole text
    // again, so a text starting with a line break would loop forever.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    if (const auto eq = line.find('='); eq != std::string_view::npos && trim(line.substr(0, eq)) == name) {
      std::string_view rest = trim(line.substr(eq + 1));
      // A quoted value runs to the next quote of the same kind, with no escapes, and anything
      // after it is ignored: "a#b" # c gives a#b. Without a closing quote, the rest of the line is
      // the value.
      if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`')) {
        const std::size_t close = rest.find(rest.front(), 1);
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      // Unquoted, a "#" starts a comment even with no blank before it: a#b gives a.
      return std::string(trim(rest.substr(0, rest.find('#'))));
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::optional<std::string> read_env_file(const fs::path& path) {
  std::error_code ec;
  // The size is tested before reading so that a huge file is not loaded, and again on the bytes
  // read because the file may have grown in between. A missing file ends here as well, through
  // `ec`.
  const auto size = fs::file_size(path, ec);
  if (ec || size > kEnvFileLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > kEnvFileLimit || !formats::text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// The same search as in pi_config, but a provider that is not an object is a config error here and
// an invalid_input one there.
Result<std::string> provider_base_url(const json::value& provider) {
  const auto* obj = provider.if_object();
  if (!obj) return std::unexpected(AppError::config("omp.errors.invalidProvider"));
  if (auto url = first_base_url(*obj)) return *url;
  return std::unexpected(AppError::invalid_input("Oh My Pi provider has no request URL"));
}

// Tries `value` as an environment variable, then as a name in the ".env" files, and finally
// returns it as the literal key. A caller therefore cannot tell a variable that was not found from
// a literal key. A leading "!" gives an empty result.
std::string resolve_usage_api_key(std::string_view value) {
  if (value.starts_with('!')) return {};
  if (auto v = env_text(std::string(value)); v && !v->empty()) return *v;
  if (!is_variable_name(value)) return std::string(value);

  const fs::path home = config::get_home_dir();
  // The nearest file comes first. With profile "work" and the default directory, the order is
  // .omp/profiles/work/agent/.env, .omp/profiles/work/.env, then .env, all under home. A directory
  // that cannot be determined is skipped, not reported.
  std::vector<fs::path> candidates;
  if (auto agent = native_agent_dir_from_env(home)) candidates.push_back(*agent / ".env");
  if (auto profile = active_profile()) {
    const fs::path c = config_dir(home);
    candidates.push_back((*profile ? c / "profiles" / **profile : c) / ".env");
  }
  candidates.push_back(home / ".env");
  for (const auto& path : candidates) {
    auto text = read_env_file(path);
    if (!text) continue;
    // An empty assignment does not end the search; the next file may still supply the key.
    if (auto found = find_assignment(*text, value); found && !found->empty()) return *found;
  }
  return std::string(value);
}

Result<fs::path> get_omp_native_agent_dir() { return native_agent_dir_from_env(config::get_home_dir()); }

}  // namespace omp_config

// ---------------------------------------------------------------------------------------------
namespace copilot_config {
namespace {

// One or more digits after an optional "+", below 2^64.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report overflow instead of wrapping. After 1844674407370955161, a further digit
    // 5 gives 18446744073709551615, the largest value that fits; a 6 overflows in the addition and
    // gives none.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Reads one "Name: value" pair per line, where lines end at a real line break or at the two
// characters "\n". Lines without a colon or a name are skipped, and a repeated name keeps its last
// value.
json::object parse_headers(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      text.push_back('\n');
      ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  json::object headers;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon only, so a value may contain colons: "X: a:b" gives X the value
    // "a:b".
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      if (!name.empty()) headers[name] = trim(line.substr(colon + 1));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return headers;
}

}  // namespace

// Builds the provider and models layout from the variables under "env". None means there is
// nothing to convert: the settings are not an object, already have a "provider" object, or lack a
// usable base URL.
std::optional<json::value> convert_legacy_settings(const json::value& settings) {
  const auto* obj = settings.if_object();
  if (!obj) return std::nullopt;
  if (const auto* p = obj->if_contains("provider"); p && p->is_object()) return std::nullopt;
  const auto* env_value = obj->if_contains("env");
  const auto* env = env_value ? env_value->if_object() : nullptr;
  if (!env) return std::nullopt;
  // Values are trimmed, and one that is blank or not a string counts as unset, which is what makes
  // the fallbacks below work.
  auto var = [env](std::string_view key) -> std::optional<std::string> {
    const auto* v = env->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view t = trim(view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto base_url = var("COPILOT_PROVIDER_BASE_URL");
  if (!base_url) return std::nullopt;

  json::object card;
  // Creates the member only for a variable that is set, so the card holds no null entries.
  auto put = [&card](std::string_view key, const std::optional<std::string>& v) {
    if (v) card[key] = *v;
  };
  put("type", var("COPILOT_PROVIDER_TYPE"));
  put("wireApi", var("COPILOT_PROVIDER_WIRE_API"));
  put("transport", var("COPILOT_PROVIDER_TRANSPORT"));
  card["baseUrl"] = *base_url;
  put("apiKey", var("COPILOT_PROVIDER_API_KEY"));
  put("bearerToken", var("COPILOT_PROVIDER_BEARER_TOKEN"));
  if (auto version = var("COPILOT_PROVIDER_AZURE_API_VERSION")) card["azure"] = json::object{{"apiVersion", *version}};
  if (auto raw = var("COPILOT_PROVIDER_HEADERS")) {
    auto headers = parse_headers(*raw);
    if (!headers.empty()) card["headers"] = std::move(headers);
  }

  json::array models;
  const auto model_id = var("COPILOT_PROVIDER_MODEL_ID");
  const auto wire_model = var("COPILOT_PROVIDER_WIRE_MODEL");
  // The id is the first one set of COPILOT_MODEL, the provider model id and the wire model. The
  // other two are recorded only where they differ from it: with COPILOT_MODEL=a, model id a and
  // wire model b, the entry is id "a" and wireModel "b". With none set, "models" stays an empty
  // array and the token limits are not read.
  std::optional<std::string> id = var("COPILOT_MODEL");
  if (!id) id = model_id;
  if (!id) id = wire_model;
  if (id) {
    json::object entry;
    entry["id"] = *id;
    if (wire_model && *wire_model != *id) entry["wireModel"] = *wire_model;
    if (model_id && *model_id != *id) entry["modelId"] = *model_id;
    for (auto [variable, key] : {std::pair{"COPILOT_PROVIDER_MAX_PROMPT_TOKENS", "maxPromptTokens"},
                                 std::pair{"COPILOT_PROVIDER_MAX_OUTPUT_TOKENS", "maxOutputTokens"}}) {
      if (auto text = var(variable)) {
        // A limit that is not a whole number in range is left out; it does not fail the
        // conversion.
        if (auto n = parse_u64(*text)) entry[key] = *n;
      }
    }
    models.push_back(std::move(entry));
  }

  json::object out;
  out["provider"] = std::move(card);
  out["models"] = std::move(models);
  for (const auto& kv : *obj) {
    // The whole "env" object is dropped, including variables that were not read above.
    if (kv.key() != "env") out[kv.key()] = kv.value();
  }
  return json::value(std::move(out));
}

}  // namespace copilot_config
}  // namespace vevodaz
