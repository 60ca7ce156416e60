/*
 * Turns a deep link into an import request, or into an error describing the first problem found.
 * parse_deeplink_url checks scheme, version and path, decodes the query and passes the parameters
 * to the parser for the link's resource type. Those parsers read parameters through lookup and
 * fill a fresh request; the configuration is stored as sent and decoded elsewhere. Provider links
 * end with check_link_values, which refuses values that the target tool would expand, and the
 * configuration merge calls the same check again for the catalog tools.
 */
#include "engine/deeplink/parser.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/api_format.h"
#include "engine/deeplink/icon_fetch.h"
#include "engine/deeplink/utils.h"
#include "engine/formats/url/url.h"
#include "engine/tools/omp_config.h"

namespace vevodaz::deeplink {
namespace {

// Matched exactly, including case. A name added here must also be known to parse_app_type, called
// at the end of parse_provider_deeplink, and have a branch in parse_and_merge_config, or its links
// will fail.
constexpr std::string_view kProviderApps[] = {"claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode",
                                              "openclaw", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp",
                                              "copilot", "workbuddy"};
// Tools whose provider links must name a model.
constexpr std::string_view kModelRequiredApps[] = {"pi", "dsh", "omp", "kimi", "mcode", "workbuddy"};
// Differs from the provider list: it also takes "grok" and "work-buddy", and it has no
// "claude-desktop".
constexpr std::string_view kMcpApps[] = {"pi", "agy", "dsh", "omp", "grok", "kimi", "codex", "mcode", "claude",
                                         "gemini", "hermes", "copilot", "opencode", "openclaw", "grokbuild",
                                         "workbuddy", "work-buddy"};
// The provider list without "claude-desktop", "kimi", "dsh", "omp" and "workbuddy".
constexpr std::string_view kPromptApps[] = {"pi", "agy", "codex", "mcode", "claude", "gemini", "hermes", "copilot",
                                            "opencode", "openclaw", "grokbuild"};

// Taking the array by reference lets the compiler deduce its length, so the lists can grow without
// a separate count.
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// A parameter given without a value comes back as an empty string, not as absent. The "Missing
// ..." errors below therefore concern only parameters that are not there at all.
std::optional<std::string> lookup(const LinkParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// "true" sets, "false" clears, anything else (or absence) leaves the flag absent.
std::optional<bool> flag(const LinkParams& params, std::string_view name) {
  // An absent optional equals neither text, so it needs no check of its own. The match is exact:
  // "True" and "1" leave the flag absent.
  auto v = lookup(params, name);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// Accepts decimal digits with at most one leading "+": "+30" gives 30, while "", "-5", "1.5" and
// "++5" give none.
std::optional<std::uint64_t> unsigned_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars does not accept a plus sign, so it has to be removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With only digits left, this catches overflow: 18446744073709551616, one past the 64-bit
  // maximum, gives none instead of a wrapped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Trimmed and lower-cased; kept only as 1 to 64 bytes of a-z, 0-9, ".", "-" and "_".
std::optional<std::string> normalize_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  // Normalizing comes before the checks, so " OpenAI " is accepted as "openai" and the length
  // limit applies to the result.
  std::string out = unicode_lower(trim_unicode_whitespace(*icon));
  if (out.empty() || out.size() > 64) return std::nullopt;
  for (char c : out) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return std::nullopt;
  }
  return out;
}

// True for upper-case letters, digits and underscores that do not begin with a digit: "OPENAI_KEY"
// matches, while "sk-abc" and "9KEY" do not.
bool looks_like_env_name(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Leading whitespace is skipped, so "  !cmd" counts as well.
bool starts_with_bang(std::string_view s) { return trim_unicode_whitespace_start(s).starts_with('!'); }

// Whether `app` would expand `value` (named `field` in messages) into something outside the link.
bool refused_value(AppType app, std::string_view field, std::string_view value) {
  // The stricter rules below apply to the API key only; the name, endpoint and model are tested
  // just for references.
  const bool key = field == "apiKey";
  switch (app) {
    case AppType::Omp:
      // An Omp key is refused if it looks like a variable name, starts with "!" or would be
      // changed by Omp's own key resolution. A literal key made up only of capitals, such as
      // "KEY", is refused too.
      if (key && (looks_like_env_name(value) || starts_with_bang(value) ||
                  omp_config::resolve_usage_api_key(value) != value)) {
        return true;
      }
      return has_dynamic_reference(value, false);
    case AppType::Pi:
      if (key && starts_with_bang(value)) return true;
      // Pi is the one tool here for which a bare "$NAME" counts as a reference, and that holds for
      // all four checked fields.
      return has_dynamic_reference(value, true);
    default:
      return has_dynamic_reference(value, false);
  }
}

}  // namespace

// Finds the opening of a reference anywhere in the text; the closing brace is not required.
// `dollar_names` adds the unbraced form, where "$" is followed by a letter or underscore: "a$KEY"
// matches and "cost$5" does not.
bool has_dynamic_reference(std::string_view text, bool dollar_names) {
  if (text.find("${") != std::string_view::npos || text.find("{env:") != std::string_view::npos ||
      text.find("{file:") != std::string_view::npos) {
    return true;
  }
  if (!dollar_names) return false;
  // Written as i + 1 < size so that empty text does not underflow and a "$" at the very end is
  // never read past.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i + 1];
    if (text[i] == '$' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return true;
  }
  return false;
}

// Reports the first refused field in the order listed below. It needs the request already filled,
// so callers run it after setting these fields.
Result<void> check_link_values(AppType app, const DeepLinkImportRequest& request) {
  // Tools not marked additive pass without any check.
  if (!spec(app).additive) return {};
  // Pointers to the request's own fields avoid copying them; they are used only during this call,
  // while `request` is alive.
  const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
      {"name", &request.name},
      {"endpoint", &request.endpoint},
      {"apiKey", &request.api_key},
      {"model", &request.model},
  };
  for (const auto& [field, value] : values) {
    // `*value` asks whether the field is set and `**value` is its text, so absent fields are
    // skipped.
    if (*value && refused_value(app, field, **value)) {
      return std::unexpected(invalid_link(fmt::format(
          "The link's '{}' uses syntax that {} would expand into a command, an environment variable or a local "
          "file; it cannot be imported from a link. Add the provider manually instead.",
          field, as_str(app))));
    }
  }
  return {};
}

// The checks run from the outside in: URL syntax, scheme, version, path, then resource. A link
// with several faults reports only the first.
Result<DeepLinkImportRequest> parse_deeplink_url(std::string_view link) {
  auto url = formats::url::Url::parse(link);
  if (!url) {
    return std::unexpected(
        invalid_link(fmt::format("Invalid deep link URL: {}", formats::url::describe(url.error()))));
  }
  if (url->scheme() != "vevodaz") {
    return std::unexpected(invalid_link(fmt::format("Invalid scheme: expected 'vevodaz', got '{}'", url->scheme())));
  }
  // The protocol version sits where a URL has its host, so "v1" is compared with the host text.
  std::string version = url->host_text();
  if (version.empty()) return std::unexpected(invalid_link("Missing version in URL host"));
  if (version != "v1") return std::unexpected(invalid_link(fmt::format("Unsupported protocol version: {}", version)));
  if (const std::string path = url->path(); path != "/import") {
    return std::unexpected(invalid_link(fmt::format("Invalid path: expected '/import', got '{}'", path)));
  }
  // A link without a query is read as having an empty one and ends in the "Missing 'resource'"
  // error.
  const LinkParams params = formats::url::decode_form_urlencoded(url->query().value_or(std::string()));
  auto resource = lookup(params, "resource");
  if (!resource) return std::unexpected(invalid_link("Missing 'resource' parameter"));
  // Each branch returns, so `version` and `resource` are not used again after being moved from.
  if (*resource == "provider") return parse_provider_deeplink(params, std::move(version), std::move(*resource));
  if (*resource == "mcp") return parse_mcp_deeplink(params, std::move(version), std::move(*resource));
  if (*resource == "skill") return parse_skill_deeplink(params, std::move(version), std::move(*resource));
  if (*resource == "prompt") return parse_prompt_deeplink(params, std::move(version), std::move(*resource));
  return std::unexpected(invalid_link(fmt::format("Unsupported resource type: {}", *resource)));
}

// Only `app` and `name` are required of every provider link, and some tools also need a model. Bad
// URLs, an unsuitable API format and refused values are errors, whereas an unusable icon, flag or
// interval is simply left absent.
Result<DeepLinkImportRequest> parse_provider_deeplink(const LinkParams& params, std::string version,
                                                      std::string resource) {
  DeepLinkImportRequest r;
  r.version = std::move(version);
  r.resource = std::move(resource);

  r.app = lookup(params, "app");
  if (!r.app) return std::unexpected(invalid_link("Missing 'app' parameter"));
  if (!one_of(*r.app, kProviderApps)) {
    return std::unexpected(invalid_link(fmt::format("Invalid provider app type: '{}'", *r.app)));
  }
  r.name = lookup(params, "name");
  if (!r.name) return std::unexpected(invalid_link("Missing 'name' parameter"));

  r.homepage = lookup(params, "homepage");
  r.endpoint = lookup(params, "endpoint");
  r.api_key = lookup(params, "apiKey");
  // An empty homepage is let through; the merge treats it as missing and may fill it.
  if (r.homepage && !r.homepage->empty()) VZ_TRY_VOID(validate_url(*r.homepage, "homepage"));
  if (r.endpoint) {
    std::string_view rest = *r.endpoint;
    // The endpoint may be a comma-separated list, and each trimmed piece is validated. Empty
    // pieces are skipped but still counted, so in "a,,b" the last piece is reported as
    // endpoint[2]. The field itself keeps the text as sent.
    for (std::size_t index = 0;; ++index) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty()) VZ_TRY_VOID(validate_url(piece, fmt::format("endpoint[{}]", index)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  r.model = lookup(params, "model");
  // The model must be in the link itself, as merge_additive_config takes none from the
  // configuration. A model of only whitespace counts as none.
  if (one_of(*r.app, kModelRequiredApps) && (!r.model || trim_unicode_whitespace(*r.model).empty())) {
    return std::unexpected(invalid_link(fmt::format("{} providers need a model; add 'model' to the link", *r.app)));
  }
  r.notes = lookup(params, "notes");
  r.haiku_model = lookup(params, "haikuModel");
  r.sonnet_model = lookup(params, "sonnetModel");
  r.opus_model = lookup(params, "opusModel");
  r.api_format = lookup(params, "apiFormat");
  // The format is judged against the app, which is why the app was validated earlier.
  if (r.api_format) VZ_TRY_VOID(check_api_format(*r.app, *r.api_format));
  r.icon = normalize_icon(lookup(params, "icon"));
  if (auto icon_url = lookup(params, "iconUrl")) {
    // An icon URL that does not parse is dropped without failing the link. The parsed form is
    // stored, not the text as sent.
    if (auto parsed = parse_icon_url(*icon_url)) r.icon_url = parsed->href();
  }
  r.config = lookup(params, "config");
  r.config_format = lookup(params, "configFormat");
  // The presence of the parameter is enough for the refusal, even when its value is empty.
  if (params.contains("configUrl")) {
    return std::unexpected(
        invalid_link("'configUrl' is not supported yet; pass the config inline with 'config' (Base64)"));
  }
  r.enabled = flag(params, "enabled");
  r.usage_enabled = flag(params, "usageEnabled");
  r.usage_script = lookup(params, "usageScript");
  r.usage_api_key = lookup(params, "usageApiKey");
  r.usage_base_url = lookup(params, "usageBaseUrl");
  r.usage_access_token = lookup(params, "usageAccessToken");
  r.usage_user_id = lookup(params, "usageUserId");
  r.usage_auto_interval = unsigned_number(lookup(params, "usageAutoInterval"));

  VZ_TRY(AppType app, parse_app_type(*r.app));
  // Runs last because it reads the name, endpoint, key and model set above. Values inside `config`
  // are still encoded at this point and are not covered by this call.
  VZ_TRY_VOID(check_link_values(app, r));
  return r;
}

// Requires `apps` and `config`. The configuration is not decoded here, so a malformed one is not
// noticed at this stage.
Result<DeepLinkImportRequest> parse_mcp_deeplink(const LinkParams& params, std::string version, std::string resource) {
  DeepLinkImportRequest r;
  r.version = std::move(version);
  r.resource = std::move(resource);
  r.apps = lookup(params, "apps");
  if (!r.apps) return std::unexpected(invalid_link("Missing 'apps' parameter for MCP"));
  std::string_view rest = *r.apps;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Trimming allows "claude, codex". Unlike the endpoint list, an empty piece is an error, so
    // "claude," is refused; `r.apps` keeps the text as sent.
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    if (!one_of(piece, kMcpApps)) {
      return std::unexpected(invalid_link(fmt::format(
          "Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'agy', 'grokbuild', 'opencode', 'openclaw', "
          "'hermes', 'pi', 'kimi', 'dsh', 'mcode', 'omp', 'copilot', or 'workbuddy', got '{}'",
          piece)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  r.config = lookup(params, "config");
  if (!r.config) return std::unexpected(invalid_link("Missing 'config' parameter for MCP"));
  r.enabled = flag(params, "enabled");
  // Fixed for MCP links; a `configFormat` parameter in the link has no effect.
  r.config_format = "json";
  return r;
}

Result<DeepLinkImportRequest> parse_skill_deeplink(const LinkParams& params, std::string version,
                                                   std::string resource) {
  DeepLinkImportRequest r;
  r.version = std::move(version);
  r.resource = std::move(resource);
  r.repo = lookup(params, "repo");
  if (!r.repo) return std::unexpected(invalid_link("Missing 'repo' parameter for skill"));
  // Only the number of slashes is checked: "owner/name" passes, "name" and "a/b/c" do not.
  if (std::count(r.repo->begin(), r.repo->end(), '/') != 1) {
    return std::unexpected(invalid_link(fmt::format("Invalid repo format: expected 'owner/name', got '{}'", *r.repo)));
  }
  // The directory and branch are optional and stay absent when the link does not give them.
  r.directory = lookup(params, "directory");
  r.branch = lookup(params, "branch");
  return r;
}

// Needs `app`, `name` and `content`, checked in that order. Unlike a provider link it takes a
// description and goes through no check_link_values.
Result<DeepLinkImportRequest> parse_prompt_deeplink(const LinkParams& params, std::string version,
                                                    std::string resource) {
  DeepLinkImportRequest r;
  r.version = std::move(version);
  r.resource = std::move(resource);
  r.app = lookup(params, "app");
  if (!r.app) return std::unexpected(invalid_link("Missing 'app' parameter for prompt"));
  if (!one_of(*r.app, kPromptApps)) {
    return std::unexpected(invalid_link(fmt::format(
        "Invalid app type: must be 'claude', 'codex', 'gemini', 'agy', 'copilot', 'grokbuild', 'opencode', "
        "'openclaw', 'hermes', 'pi', or 'mcode', got '{}'",
        *r.app)));
  }
  r.name = lookup(params, "name");
  if (!r.name) return std::unexpected(invalid_link("Missing 'name' parameter for prompt"));
  // Stored exactly as the query decoding left it; an empty `content` is accepted because only
  // absence is refused.
  r.content = lookup(params, "content");
  if (!r.content) return std::unexpected(invalid_link("Missing 'content' parameter for prompt"));
  r.description = lookup(params, "description");
  r.enabled = flag(params, "enabled");
  return r;
}

}  // namespace vevodaz::deeplink
