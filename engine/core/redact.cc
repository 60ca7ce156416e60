#include "engine/core/redact.h"

#include <charconv>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz {
namespace {

constexpr std::string_view kInvalidTarget = "[invalid target]";

// A URL that has a host, in the parts the log forms need.
struct HostUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
  std::string port;    // empty when absent or the scheme's default
  std::string path;    // dot segments removed; "/" for an empty path of a special scheme
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Browser-style clean-up before parsing: leading and trailing C0 controls and spaces go, tabs and
// line breaks inside are dropped, and special schemes read "\" as "/".
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  auto colon = out.find(':');
  if (colon != std::string::npos && is_special(ascii_lower(std::string_view(out).substr(0, colon)))) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool is_dot_dot(std::string_view seg) {
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string s = ascii_lower(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path the way a browser does.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::vector<std::string_view> out;
  std::size_t start = path.front() == '/' ? 1 : 0;
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (is_dot(seg)) {
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

std::optional<HostUrl> parse_host_url(std::string_view text) {
  const std::string input = preprocess(text);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return std::nullopt;
  HostUrl out;
  out.scheme = ascii_lower(u.scheme());
  out.host = ascii_lower(u.encoded_host());
  if (out.host.empty()) return std::nullopt;
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 65535) return std::nullopt;
    if (default_port(out.scheme) != static_cast<int>(value)) out.port = std::to_string(value);
  }
  std::string_view path = u.encoded_path();
  out.path = is_special(out.scheme) ? remove_dot_segments(path.empty() ? "/" : path)
                                    : (path.empty() ? std::string() : remove_dot_segments(path));
  return out;
}

std::string host_and_port(const HostUrl& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

bool is_scheme_relative(std::string_view url) { return url.starts_with("//"); }

std::optional<HostUrl> parse_for_log(std::string_view url) {
  if (is_scheme_relative(url)) return parse_host_url("https:" + std::string(url));
  return parse_host_url(url);
}

}  // namespace

std::string redact_url_origin_for_log(std::string_view url) {
  auto u = parse_for_log(url);
  if (!u) return std::string(kInvalidTarget);
  if (is_scheme_relative(url)) return "//" + host_and_port(*u);
  return u->scheme + "://" + host_and_port(*u);
}

std::string redact_url_for_log_with_secrets(std::string_view url, std::span<const std::string> secrets) {
  std::string out;
  if (auto u = parse_for_log(url)) {
    out = u->scheme + "://" + host_and_port(*u) + u->path;
    if (is_scheme_relative(url) && out.starts_with("https:")) out.erase(0, 6);
  } else {
    std::string_view raw = url.substr(0, url.find_first_of("?#"));
    std::string_view before_path = raw.substr(0, raw.find('/'));
    if (auto at = before_path.rfind('@'); at != std::string_view::npos) raw.remove_prefix(at + 1);
    out = std::string(raw);
  }
  return redact_known_secrets_with_min_length(out, secrets, kMinRedactedSecretChars);
}

std::string redact_known_secrets_with_min_length(std::string_view text, std::span<const std::string> secrets,
                                                 std::size_t min_length) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty() || scalar_count(secret) < min_length) continue;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next += kRedactedMask;
      from = at + secret.size();
    }
    if (from == 0) continue;
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

std::string error_for_log(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::string_view rest = trim_unicode_whitespace_start(line);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    rest = trim_unicode_whitespace_start(rest);
    if (rest.starts_with('|')) continue;

    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace vevodaz
