/*
 * Checks the result of reading an import link against fixed rules, without trusting the reader's
 * own judgement. check_import_link reads the text, then sends a refusal to error_fault and a
 * record to check_import_record. A record that passes is turned back into a link by
 * write_import_link and read again, and variants of the original link must give the same outcome.
 * The constant tables at the top drive these steps: kTextFields serves both the record check and
 * the writer, so the two agree on which text fields exist. Apart from them no state is shared, and
 * the first fault found ends the check.
 */
#include "engine/deeplink/link_checks/link_promises.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/unicode_text.h"
#include "engine/deeplink/api_format.h"
#include "engine/deeplink/parser.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/url/url.h"

namespace vevodaz::deeplink::link_checks {
namespace {

using Text = std::optional<std::string> DeepLinkImportRequest::*;

// The text fields of a record and the parameters they come from.
struct TextField {
  std::string_view param;
  // A pointer to member, so one loop can visit the same field in any record through r.*f.field.
  Text field;
};
// The order here is the parameter order of written links. A text field left out would be neither
// checked against its resource nor written back. Version and resource are handled on their own.
constexpr TextField kTextFields[] = {
    {"app", &DeepLinkImportRequest::app},
    {"name", &DeepLinkImportRequest::name},
    {"homepage", &DeepLinkImportRequest::homepage},
    {"endpoint", &DeepLinkImportRequest::endpoint},
    {"apiKey", &DeepLinkImportRequest::api_key},
    {"icon", &DeepLinkImportRequest::icon},
    {"iconUrl", &DeepLinkImportRequest::icon_url},
    {"model", &DeepLinkImportRequest::model},
    {"notes", &DeepLinkImportRequest::notes},
    {"haikuModel", &DeepLinkImportRequest::haiku_model},
    {"sonnetModel", &DeepLinkImportRequest::sonnet_model},
    {"opusModel", &DeepLinkImportRequest::opus_model},
    {"apiFormat", &DeepLinkImportRequest::api_format},
    {"content", &DeepLinkImportRequest::content},
    {"description", &DeepLinkImportRequest::description},
    {"apps", &DeepLinkImportRequest::apps},
    {"repo", &DeepLinkImportRequest::repo},
    {"directory", &DeepLinkImportRequest::directory},
    {"branch", &DeepLinkImportRequest::branch},
    {"config", &DeepLinkImportRequest::config},
    {"configFormat", &DeepLinkImportRequest::config_format},
    {"configUrl", &DeepLinkImportRequest::config_url},
    {"usageScript", &DeepLinkImportRequest::usage_script},
    {"usageApiKey", &DeepLinkImportRequest::usage_api_key},
    {"usageBaseUrl", &DeepLinkImportRequest::usage_base_url},
    {"usageAccessToken", &DeepLinkImportRequest::usage_access_token},
    {"usageUserId", &DeepLinkImportRequest::usage_user_id},
};

// The parameters each resource reads (the flags and the interval included).
struct Resource {
  std::string_view name;
  std::initializer_list<std::string_view> params;
};
// A field that is present but not listed for its resource is a fault, so a parameter the reader
// starts to accept has to be added here too.
const Resource kResources[] = {
    {"provider",
     {"app", "name", "homepage", "endpoint", "apiKey", "icon", "iconUrl", "model", "notes", "haikuModel",
      "sonnetModel", "opusModel", "apiFormat", "config", "configFormat", "enabled", "usageEnabled", "usageScript",
      "usageApiKey", "usageBaseUrl", "usageAccessToken", "usageUserId", "usageAutoInterval"}},
    {"mcp", {"apps", "config", "configFormat", "enabled"}},
    {"skill", {"repo", "directory", "branch"}},
    {"prompt", {"app", "name", "content", "description", "enabled"}},
};

constexpr std::string_view kProviderApps[] = {"claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode",
                                              "openclaw", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp",
                                              "copilot", "workbuddy"};
// Used twice: for records that must carry a model, and for the tool name that opens the reader's
// missing-model message.
constexpr std::string_view kModelApps[] = {"pi", "dsh", "omp", "kimi", "mcode", "workbuddy"};
// Some tools are accepted under two spellings, such as "workbuddy" and "work-buddy"; names are
// compared as written.
constexpr std::string_view kMcpApps[] = {"pi", "agy", "dsh", "omp", "grok", "kimi", "codex", "mcode", "claude",
                                         "gemini", "hermes", "copilot", "opencode", "openclaw", "grokbuild",
                                         "workbuddy", "work-buddy"};
constexpr std::string_view kPromptApps[] = {"pi", "agy", "codex", "mcode", "claude", "gemini", "hermes", "copilot",
                                            "opencode", "openclaw", "grokbuild"};

// The reader's messages: each refusal starts (or, for the model, ends) with one of these.
constexpr std::string_view kMessageStarts[] = {
    "Invalid deep link URL: ",
    "Invalid scheme: expected 'vevodaz', got '",
    "Missing version in URL host",
    "Unsupported protocol version: ",
    "Invalid path: expected '/import', got '",
    "Missing 'resource' parameter",
    "Unsupported resource type: ",
    "Missing 'app' parameter",
    "Invalid provider app type: '",
    "Missing 'name' parameter",
    "Invalid URL for '",
    "Invalid URL scheme for '",
    "Unsupported apiFormat '",
    "apiFormat '",
    "'configUrl' is not supported yet; pass the config inline with 'config' (Base64)",
    "The link's '",
    "Missing 'apps' parameter for MCP",
    "Invalid app in 'apps': must be ",
    "Missing 'config' parameter for MCP",
    "Missing 'repo' parameter for skill",
    "Invalid repo format: expected 'owner/name', got '",
    "Missing 'app' parameter for prompt",
    "Invalid app type: must be ",
    "Missing 'name' parameter for prompt",
    "Missing 'content' parameter for prompt",
};
// This message opens with the tool's name, as in "pi providers need a model; ...", so it is
// recognised by its end and the part before it is looked up in kModelApps.
constexpr std::string_view kModelMessageEnd = " providers need a model; add 'model' to the link";

// Taking the array by reference keeps its length in N. The match is exact and case-sensitive.
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Each piece of `list` between commas, trimmed.
template <class F>
bool all_pieces(std::string_view list, F&& accept) {
  // Empty pieces count: "a,,b" gives three pieces and an empty list gives one empty piece, so
  // accept decides whether emptiness is allowed.
  for (std::size_t index = 0;; ++index) {
    const std::size_t comma = list.find(',');
    // For the last piece comma is npos, and substr then takes all that is left.
    if (!accept(trim_unicode_whitespace(list.substr(0, comma)), index)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool http_url(std::string_view text) {
  auto url = formats::url::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// What is wrong with the icon URL a record keeps, or none.
std::optional<std::string> icon_url_fault(std::string_view href) {
  auto url = formats::url::Url::parse(href);
  if (!url) return std::string("is no URL");
  if (url->href() != href) return std::string("is not a URL's serialisation");
  if (url->scheme() != "https") return std::string("is not https");
  if (url->has_credentials() || url->port()) return std::string("has user information or a port");
  const auto& host = url->host();
  if (!host || host->kind != formats::url::Host::Kind::kDomain) return std::string("has no domain");
  // Trailing dots are dropped first, or "localhost." would count as a name with a dot in it.
  std::string_view domain = host->text;
  while (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos || domain == "localhost" || domain.ends_with(".localhost")) {
    return std::string("names a local or dotless host");
  }
  return std::nullopt;
}

std::optional<std::string> error_fault(const AppError& error) {
  // as gives null when the error is of another kind, which is a broken promise in itself.
  const auto* invalid = error.as<AppError::InvalidInput>();
  if (invalid == nullptr) return fmt::format("an error that is not invalid input: {}", error.to_string());
  const std::string& message = invalid->text;
  if (!formats::text::is_valid_utf8(message)) return std::string("an error message that is not UTF-8");
  // The shown form must be the fixed prefix followed by the unchanged message.
  if (error.to_string() != "无效输入: " + message) return fmt::format("an error shown as: {}", error.to_string());
  // The subtraction of lengths cannot go below zero, because it runs only after ends_with has
  // matched.
  const bool known = std::any_of(std::begin(kMessageStarts), std::end(kMessageStarts),
                                 [&](std::string_view start) { return message.starts_with(start); }) ||
                     (message.ends_with(kModelMessageEnd) &&
                      one_of(std::string_view(message).substr(0, message.size() - kModelMessageEnd.size()),
                             kModelApps));
  if (!known) return fmt::format("an error message the reader does not give: {}", message);
  return std::nullopt;
}

std::string outcome(const Result<DeepLinkImportRequest>& r) {
  return r ? write_import_link(*r) : "error: " + r.error().to_string();
}

}  // namespace

// The general rules come first (version, resource, which fields may be present, UTF-8), then those
// of the one resource. Later steps rely on earlier ones: resource is not null once the lookup has
// passed.
std::optional<std::string> check_import_record(const DeepLinkImportRequest& r) {
  if (r.version != "v1") return fmt::format("version '{}'", r.version);
  const Resource* resource = nullptr;
  for (const Resource& candidate : kResources) {
    if (candidate.name == r.resource) resource = &candidate;
  }
  if (resource == nullptr) return fmt::format("resource '{}'", r.resource);
  const auto reads = [&](std::string_view param) {
    return std::find(resource->params.begin(), resource->params.end(), param) != resource->params.end();
  };
  for (const TextField& f : kTextFields) {
    // Presence is what counts: a field holding an empty string is still checked against the
    // resource.
    const std::optional<std::string>& value = r.*f.field;
    if (!value) continue;
    if (!reads(f.param)) return fmt::format("a {} record with '{}'", r.resource, f.param);
    if (!formats::text::is_valid_utf8(*value)) return fmt::format("'{}' is not UTF-8", f.param);
  }
  // These optionals are tested for presence, so enabled=false on a skill is a fault just as
  // enabled=true is.
  if (r.enabled && !reads("enabled")) return fmt::format("a {} record with 'enabled'", r.resource);
  if ((r.usage_enabled && !reads("usageEnabled")) || (r.usage_auto_interval && !reads("usageAutoInterval"))) {
    return fmt::format("a {} record with usage settings", r.resource);
  }

  if (r.resource == "provider") {
    if (!r.app || !one_of(*r.app, kProviderApps)) return std::string("a provider of no known tool");
    if (!r.name) return std::string("a provider without a name");
    // An empty homepage is accepted; any other text must parse as http or https.
    if (r.homepage && !r.homepage->empty() && !http_url(*r.homepage)) return std::string("a homepage that is no http(s) URL");
    if (r.endpoint && !all_pieces(*r.endpoint, [](std::string_view piece, std::size_t) {
          return piece.empty() || http_url(piece);
        })) {
      return std::string("an endpoint that is no http(s) URL");
    }
    // A model of nothing but whitespace counts as missing.
    if (one_of(*r.app, kModelApps) && (!r.model || trim_unicode_whitespace(*r.model).empty())) {
      return fmt::format("a {} provider without a model", *r.app);
    }
    if (r.api_format) {
      auto format = ApiFormat::parse(*r.api_format);
      auto app = parse_app_type(*r.app);
      // Knowing the format is not enough: it must also have a native value for this tool, as
      // "gemini" does not for pi.
      if (!format || !app || !ApiFormat::native_value(*format, *app)) {
        return fmt::format("apiFormat '{}' that {} cannot use", *r.api_format, *r.app);
      }
    }
    if (r.icon) {
      // An icon has 1 to 64 bytes of lowercase letters, digits, ".", "-" or "_"; "Relay" fails on
      // its capital.
      const bool plain = !r.icon->empty() && r.icon->size() <= 64 &&
                         std::all_of(r.icon->begin(), r.icon->end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                         });
      if (!plain) return fmt::format("icon '{}'", *r.icon);
    }
    if (r.icon_url) {
      if (auto fault = icon_url_fault(*r.icon_url)) return fmt::format("icon URL '{}' {}", *r.icon_url, *fault);
    }
    auto app = parse_app_type(*r.app);
    // Ties the name list above to the engine's own tool kinds: a name in kProviderApps that
    // parse_app_type refuses shows up here.
    if (!app) return fmt::format("app '{}' is no tool kind", *r.app);
    // Runs last because it needs the parsed tool. A refusal is reported with the link check's own
    // message.
    if (auto refused = check_link_values(*app, r); !refused) {
      return fmt::format("values the link check refuses: {}", refused.error().to_string());
    }
  } else if (r.resource == "mcp") {
    // Unlike endpoints, an empty piece is refused, since the empty name is not in kMcpApps:
    // "pi,,codex" fails.
    if (!r.apps || !all_pieces(*r.apps, [](std::string_view piece, std::size_t) { return one_of(piece, kMcpApps); })) {
      return std::string("an MCP record for unknown tools");
    }
    if (!r.config) return std::string("an MCP record without a config");
    // An absent format compares unequal to "json", so it is a fault as well.
    if (r.config_format != "json") return std::string("an MCP record whose config is not JSON");
  } else if (r.resource == "skill") {
    if (!r.repo || std::count(r.repo->begin(), r.repo->end(), '/') != 1) return std::string("a skill repo not owner/name");
  } else {
    // Only "prompt" reaches this branch, as the lookup in kResources has already refused other
    // names.
    if (!r.app || !one_of(*r.app, kPromptApps)) return std::string("a prompt of no known tool");
    if (!r.name || !r.content) return std::string("a prompt without a name or content");
  }
  return std::nullopt;
}

std::string write_import_link(const DeepLinkImportRequest& request) {
  std::string link = "vevodaz://" + request.version + "/import?";
  const auto add = [&](std::string_view param, std::string_view value) {
    // The first parameter follows the "?" directly; later ones get a "&" before them.
    if (!link.ends_with('?')) link += '&';
    link += param;
    link += '=';
    for (const char c : value) {
      // The unsigned value keeps each escape at two hex digits; a negative char would be formatted
      // with a minus sign.
      const auto byte = static_cast<unsigned char>(c);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        link += c;
      } else {
        // Works byte by byte, so a character of three UTF-8 bytes becomes three escapes, as in
        // %E4%B8%AD. A space becomes %20 and a plus %2B, which leaves no bare "+" to be read as a
        // space.
        link += fmt::format("%{:02X}", byte);
      }
    }
  };
  add("resource", request.resource);
  for (const TextField& f : kTextFields) {
    if (const std::optional<std::string>& value = request.*f.field) add(f.param, *value);
  }
  // A flag set to false is written too, since leaving it out would read back as absent.
  if (request.enabled) add("enabled", *request.enabled ? "true" : "false");
  if (request.usage_enabled) add("usageEnabled", *request.usage_enabled ? "true" : "false");
  if (request.usage_auto_interval) add("usageAutoInterval", std::to_string(*request.usage_auto_interval));
  return link;
}

std::optional<std::string> check_import_link(std::string_view link) {
  const Result<DeepLinkImportRequest> read = parse_deeplink_url(link);
  // The reader has to be deterministic, or the comparisons further down would mean nothing.
  if (outcome(parse_deeplink_url(link)) != outcome(read)) return std::string("a second read gives another result");
  // A refused link ends here, so the write-back and the variants below are tried only on links
  // that gave a record.
  if (!read) return error_fault(read.error());
  if (auto fault = check_import_record(*read)) return "the record: " + *fault;

  // The record written back reads as itself.
  const std::string written = write_import_link(*read);
  auto again = parse_deeplink_url(written);
  if (!again) return fmt::format("the record written back as {} is refused: {}", written, again.error().to_string());
  // The reader limits the icon URL it is given, not its serialisation, which may be longer (an
  // escaped byte takes three): such a URL is kept, and read again it is dropped.
  DeepLinkImportRequest expected = *read;
  if (expected.icon_url && expected.icon_url->size() > 2048) expected.icon_url.reset();
  // Compares whole records rather than their written forms, so a field the writer leaves out can
  // still show as a difference.
  if (*again != expected) return fmt::format("the record written back reads otherwise: {} then {}", written, outcome(again));

  // The scheme's letter case and a fragment do not count.
  const auto scheme_first = [&] {
    constexpr std::string_view kScheme = "vevodaz:";
    // Text with anything before the scheme, or shorter than it, skips the letter-case check, as
    // the flip below works on fixed positions.
    if (link.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      // Setting bit 0x20 lowers an ASCII letter and leaves ":" (0x3A) as it is.
      if ((link[i] | 0x20) != kScheme[i]) return false;
    }
    return true;
  };
  if (scheme_first()) {
    std::string other_case(link);
    // Flips the case of the seven letters and stops before the colon: "Vevodaz:" becomes
    // "vEVODAZ:".
    for (std::size_t i = 0; i < 7; ++i) other_case[i] ^= 0x20;
    if (outcome(parse_deeplink_url(other_case)) != outcome(read)) return std::string("the scheme's case counts");
  }
  // A link with "#" already has a fragment. URL parsing strips spaces and control bytes from the
  // end, and an added fragment would turn them into inner bytes, so such links are left out. The
  // cast keeps bytes from 0x80 up from comparing as negative.
  if (link.find('#') == std::string_view::npos && !link.empty() && static_cast<unsigned char>(link.back()) > 0x20) {
    // The fragment looks like a parameter on purpose: if it were read as part of the query, it
    // could change the outcome.
    if (outcome(parse_deeplink_url(std::string(link) + "#resource=skill")) != outcome(read)) {
      return std::string("a fragment counts");
    }
  }
  return std::nullopt;
}

}  // namespace vevodaz::deeplink::link_checks
