// Log redaction: turn URLs and error texts into their log-safe form before a record is built.
//
//   logger->info("forwarding to {}", redact_url_origin_for_log(url));      // "https://api.example.com"
//   logger->info("request {}", RedactedUrl{url, secrets});                 // redacted only if written
//   logger->warn("config error: {}", error_for_log(parse_error_text));    // without quoted source lines
//
// URLs are read with browser rules (host lower-cased, default port dropped, "//host" read as
// https). Secrets are masked as "[REDACTED]" when they are at least 8 characters long (Unicode
// scalar values, not bytes) for URLs; shorter values are too likely to match innocent text.
// None of these functions fails.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vevodaz {

inline constexpr std::string_view kRedactedMask = "[REDACTED]";
inline constexpr std::size_t kMinRedactedSecretChars = 8;

// The URL's origin: scheme "://" host, plus ":port" for a non-default port ("//host[:port]" for a
// scheme-relative input). "[invalid target]" when the text is not a URL with a host. User
// information, path, query and fragment never appear.
std::string redact_url_origin_for_log(std::string_view url);

// The URL without user information, query and fragment, with every secret of at least 8
// characters masked. A text that is not a URL with a host is cut at its first "?" or "#" and loses
// anything up to an "@" that comes before its first "/".
std::string redact_url_for_log_with_secrets(std::string_view url, std::span<const std::string> secrets);

// Every non-overlapping occurrence of each secret of at least `min_length` characters replaced by
// "[REDACTED]", secrets applied in order to the text as earlier ones left it. Empty secrets are
// never matched.
std::string redact_known_secrets_with_min_length(std::string_view text, std::span<const std::string> secrets,
                                                 std::size_t min_length);

// The error text without the source-excerpt lines parsers print under an error (lines that, after
// blanks and an optional line number, begin with "|"): those lines can quote secrets from the file.
// Lines are joined with "\n", with no final line break.
std::string error_for_log(std::string_view text);

// A URL and its known secrets, for passing straight to a log format: formatting writes
// redact_url_for_log_with_secrets(url, secrets). Borrows both; keep them alive while formatting.
struct RedactedUrl {
  std::string_view url;
  std::span<const std::string> secrets;
};

}  // namespace vevodaz

template <>
struct fmt::formatter<vevodaz::RedactedUrl> : fmt::formatter<std::string_view> {
  auto format(const vevodaz::RedactedUrl& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vevodaz::redact_url_for_log_with_secrets(u.url, u.secrets), ctx);
  }
};
