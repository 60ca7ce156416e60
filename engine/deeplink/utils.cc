/*
 * Turns the raw values of an import link into usable ones: it checks URLs, repairs and decodes
 * Base64, and derives a homepage and the first endpoint. Decoding a link's configuration chains
 * several steps: Base64 to bytes, a UTF-8 check, then JSON parsing or TOML conversion, where the
 * first failing step ends the call with its own message. The functions share no state and can be
 * called in any order.
 */
#include "engine/deeplink/utils.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/toml_json.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/base64.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/url/url.h"

namespace vevodaz::deeplink {
namespace {

namespace url = formats::url;
namespace text = formats::text;

// The placeholders take the field name and then the last decoder's complaint. The tests repeat the
// tail word for word, so both change together.
constexpr std::string_view kBase64Refusal =
    "{} 参数 Base64 解码失败：{}。请确认链接参数已用 Base64 编码并经过 URL 转义"
    "（尤其是将 '+' 编码为 %2B，或使用 URL-safe Base64）。";

// Keeps insertion order, which is the order of the attempts, and skips empty or repeated texts. An
// empty parameter therefore leaves no candidate at all.
void add_candidate(std::vector<std::string>& list, std::string candidate) {
  if (candidate.empty()) return;
  for (const auto& c : list) {
    if (c == candidate) return;
  }
  list.push_back(std::move(candidate));
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  // The length of the valid prefix is also the offset of the first bad byte: "\xFF{}" gives 0.
  const std::size_t good = text::valid_utf8_prefix(bytes);
  if (good == bytes.size()) return std::nullopt;
  return fmt::format("invalid UTF-8 sequence at byte {}", good);
}

Result<void> validate_url(std::string_view value, std::string_view field) {
  auto parsed = url::Url::parse(value);
  if (!parsed) {
    return std::unexpected(invalid_link(fmt::format("Invalid URL for '{}': {}", field, url::describe(parsed.error()))));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(invalid_link(
        fmt::format("Invalid URL scheme for '{}': must be http or https, got '{}'", field, parsed->scheme())));
  }
  return {};
}

Result<std::string> decode_base64_param(std::string_view field, std::string_view value) {
  while (!value.empty() && (value.front() == '\r' || value.front() == '\n')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);

  // A form decoder turns every "+" into a space; try them back first.
  std::vector<std::string> base;
  // Blanks at the ends must survive until here, since they may be a lost "+": " /8=" becomes
  // "+/8=", which decodes to the bytes FB FF.
  if (value.find(' ') != std::string_view::npos) {
    std::string plus(value);
    for (char& c : plus) {
      if (c == ' ') c = '+';
    }
    add_candidate(base, std::move(plus));
  }
  add_candidate(base, std::string(value));
  // The loop reads `base` while the padded forms go into this copy; appending to the list being
  // iterated could invalidate its iterators. "eyJhIjoxfQ" has 10 characters, 10 % 4 is 2, so two
  // "=" are added.
  std::vector<std::string> candidates = base;
  for (const auto& entry : base) {
    if (entry.size() % 4 != 0) add_candidate(candidates, entry + std::string(4 - entry.size() % 4, '='));
  }

  struct Decoder {
    text::Base64Alphabet alphabet;
    text::Base64Padding padding;
  };
  static constexpr std::array<Decoder, 4> kDecoders = {{
      {text::Base64Alphabet::kStandard, text::Base64Padding::kRequired},
      {text::Base64Alphabet::kStandard, text::Base64Padding::kForbidden},
      {text::Base64Alphabet::kUrlSafe, text::Base64Padding::kRequired},
      {text::Base64Alphabet::kUrlSafe, text::Base64Padding::kForbidden},
  }};
  // Survives only when there is no candidate; otherwise each failed attempt overwrites it and the
  // last one is reported.
  std::string last_error = "未知错误";
  for (const auto& candidate : candidates) {
    for (const auto& d : kDecoders) {
      auto bytes = text::base64_decode(candidate, d.alphabet, d.padding);
      if (bytes) return std::move(*bytes);
      last_error = std::move(bytes).error();
    }
  }
  return std::unexpected(invalid_link(fmt::format(kBase64Refusal, field, last_error)));
}

std::optional<std::string> infer_homepage_from_endpoint(std::string_view endpoint) {
  auto parsed = url::Url::parse(endpoint);
  if (!parsed || !parsed->host() || parsed->host_text().empty()) return std::nullopt;
  std::string_view host = parsed->host()->text;
  // At most one prefix goes: "api-eu.example.com" becomes "eu.example.com", while a bare "api" or
  // "apis.example.com" stays whole.
  if (host.size() >= 4 && (host.starts_with("api.") || host.starts_with("api-"))) host.remove_prefix(4);
  return fmt::format("https://{}", host);
}

std::string get_primary_endpoint(const DeepLinkImportRequest& request) {
  if (!request.endpoint) return std::string();
  std::string_view first = *request.endpoint;
  // Without a comma, find() returns npos and substr() keeps the whole text. A leading comma gives
  // an empty result; later pieces are not considered.
  first = first.substr(0, first.find(','));
  return std::string(trim_unicode_whitespace(first));
}

Result<std::optional<boost::json::value>> decode_link_config(const DeepLinkImportRequest& request) {
  if (!request.config) {
    // Presence alone counts, so even an empty URL is refused. With an inline config the URL is
    // ignored.
    if (request.config_url) {
      return std::unexpected(invalid_link("Remote config URL is not yet supported. Use inline config instead."));
    }
    return std::optional<boost::json::value>();
  }
  VZ_TRY(std::string bytes, decode_base64_param("config", *request.config));
  if (auto fault = utf8_fault(bytes)) {
    return std::unexpected(invalid_link(fmt::format("Invalid UTF-8 in config: {}", *fault)));
  }
  // An absent format means JSON. The match is exact, so "TOML" and " json" are refused, and only
  // after the Base64 and UTF-8 checks have passed.
  const std::string format = request.config_format.value_or("json");
  if (format == "json") {
    auto value = formats::json::parse(bytes);
    if (!value) {
      return std::unexpected(invalid_link(fmt::format("Invalid JSON config: {}", value.error().to_string())));
    }
    return std::optional<boost::json::value>(std::move(*value));
  }
  if (format == "toml") {
    auto value = toml_text_to_json(bytes);
    if (!value) {
      // Text that is not TOML is the link's fault and becomes an invalid-input error; valid TOML
      // that JSON cannot hold, such as nan, gets a plain message.
      if (value.error().kind == TomlToJsonError::Kind::kParse) {
        return std::unexpected(invalid_link(fmt::format("Invalid TOML config: {}", value.error().message)));
      }
      return std::unexpected(
          AppError::message(fmt::format("Failed to convert TOML to JSON: {}", value.error().message)));
    }
    return std::optional<boost::json::value>(std::move(*value));
  }
  return std::unexpected(invalid_link(fmt::format("Unsupported config format: {}", format)));
}

}  // namespace vevodaz::deeplink
