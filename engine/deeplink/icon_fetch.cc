/*
 * Narrows an icon address by length first and then by its parsed parts, so different spellings of
 * a host are judged in the parser's normalized form.
 */
#include "engine/deeplink/icon_fetch.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::deeplink {

std::optional<formats::url::Url> parse_icon_url(std::string_view value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed.size() > 2048) return std::nullopt;
  auto parsed = formats::url::Url::parse(trimmed);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  if (parsed->has_credentials() || parsed->port()) return std::nullopt;
  const auto& host = parsed->host();
  if (!host || host->kind != formats::url::Host::Kind::kDomain) return std::nullopt;
  // Trailing dots are dropped from this view only: "localhost." is refused like "localhost", but
  // an accepted URL is returned as parsed.
  std::string_view domain = host->text;
  while (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos || domain == "localhost" || domain.ends_with(".localhost")) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace vevodaz::deeplink
