#include "engine/proxy/privacy_filter/filter.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/proxy/privacy_filter/gitleaks_rules.h"
#include "engine/proxy/privacy_filter/pii.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

const RE2& re_context_secret() {
  static const RE2& re = fixed_pattern(
      R"((?i)(密码|口令|密钥|password|passwd|pwd|secret|token|api[_)" VEVODAZ_PF_WS R"(-]?key)[)" VEVODAZ_PF_WS
      R"(]*['"]?[)" VEVODAZ_PF_WS R"(]*(?:是|为|:|：|=)[)" VEVODAZ_PF_WS R"(]*['"]?([^)" VEVODAZ_PF_WS
      R"('"，。；;]{4,}))");
  return re;
}
const RE2& re_secret_context() {
  static const RE2& re = fixed_pattern(R"((?i)(?:password|passwd|pwd|secret|token|api[)" VEVODAZ_PF_WS
                                       R"(_-]?key|access[)" VEVODAZ_PF_WS
                                       R"(_-]?key|bearer|authorization|credential|jwt|密码|口令|密钥|凭证|令牌|鉴权))");
  return re;
}
const RE2& re_entropy_token() {
  static const RE2& re = fixed_pattern(R"((?:[A-Za-z_][A-Za-z0-9_-]*=)?([A-Za-z0-9+/_\-]{20,}={0,3}))");
  return re;
}
const RE2& re_auth_header_prefix() {
  static const RE2& re = fixed_pattern(R"((?i)\bauthorization[)" VEVODAZ_PF_WS R"(]*:[)" VEVODAZ_PF_WS
                                       R"(]*(?:basic|bearer|digest|ntlm|hmac|token)[)" VEVODAZ_PF_WS R"(]+$)");
  return re;
}

constexpr std::array<std::string_view, 65> kNonSecretWords = {
    "null",   "nil",     "none",    "undefined", "nan",      "empty",   "blank",    "true",   "false",
    "xxx",    "test",    "example", "sample",    "dummy",    "fake",    "mock",     "changeme", "redacted",
    "masked", "hidden",  "required", "optional", "default",  "unknown", "value",    "password", "passwd",
    "pwd",    "secret",  "token",   "key",       "apikey",   "api_key", "api-key",  "str",    "string",
    "secretstr", "text", "varchar", "char",      "bool",     "boolean", "int",      "integer", "uint",
    "i32",    "i64",     "u32",     "u64",       "long",     "float",   "double",   "number", "decimal",
    "bigint", "byte",    "bytes",   "object",    "array",    "list",    "dict",     "map",    "any",
    "void",   "json"};
constexpr std::array<std::string_view, 11> kLocatorPrefixes = {"http://", "https://", "ftp://", "ssh://",
                                                               "s3://",   "gs://",    "oss://", "git@",
                                                               "sha256:", "sha1:",    "md5:"};

std::size_t offset_of(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_mask_char(UChar32 c) {
  return c == '*' || c == ',' || c == '-' || c == '.' || c == '?' || c == '_' || c == 0x2022 || c == 0x00B7;
}

// The value without the characters at either end that are not Unicode letters or digits.
std::string_view trim_non_alnum(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c >= 0 && u_isalnum(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c >= 0 && u_isalnum(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool all_mask_chars(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!is_mask_char(c)) return false;
  }
  return true;
}

void credential_assignment_pass(std::string_view text, std::vector<Finding>& out) {
  for_each_match(re_context_secret(), text, [&](const re2::StringPiece* g, int count) {
    if (count < 3 || g[2].data() == nullptr) return;
    const std::size_t start = offset_of(text, g[2]);
    const std::size_t end = start + g[2].size();
    const std::string_view value = text.substr(start, end - start);
    if (is_template_var(value)) return;
    const std::string_view trimmed = trim_non_alnum(value);
    if (trimmed.empty()) {
      if (!all_mask_chars(value)) out.push_back({start, end, FindingKind::Credential});
      return;
    }
    if (std::any_of(kNonSecretWords.begin(), kNonSecretWords.end(),
                    [&](std::string_view word) { return iequals_ascii(trimmed, word); })) {
      return;
    }
    if (is_likely_placeholder(value)) return;
    out.push_back({start, end, FindingKind::Credential});
  });
}

enum class Context { None, Weak, Strong };

Context token_context(std::string_view text, std::size_t window, std::size_t token_start, std::size_t token_end) {
  const std::string_view before = text.substr(window, token_start - window);
  if (RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), re_auth_header_prefix())) {
    return Context::Strong;
  }
  const std::string_view searched = text.substr(window, token_end - window);
  std::optional<std::size_t> last_end;
  for_each_match(re_secret_context(), searched, [&](const re2::StringPiece* g, int) {
    last_end = window + offset_of(searched, g[0]) + g[0].size();
  });
  if (!last_end) return Context::None;
  if (*last_end > token_start) return Context::Strong;
  const std::string_view between = text.substr(*last_end, token_start - *last_end);
  const bool only_separators = std::all_of(between.begin(), between.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ':' || c == '=';
  });
  return only_separators ? Context::Strong : Context::Weak;
}

bool is_locator_neighbour(char c) {
  return c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '@' || c == '\\';
}

void entropy_token_pass(std::string_view text, std::vector<Finding>& out) {
  for_each_match(re_entropy_token(), text, [&](const re2::StringPiece* g, int count) {
    if (count < 2 || g[1].data() == nullptr) return;
    const std::size_t match_start = offset_of(text, g[0]);
    const std::string_view whole = text.substr(match_start, g[0].size());
    const std::size_t start = offset_of(text, g[1]);
    const std::size_t end = start + g[1].size();
    const std::string_view token = text.substr(start, end - start);
    const std::size_t window = char_boundary(text, start >= 30 ? start - 30 : 0);
    const Context context = token_context(text, window, start, end);
    if (context != Context::Strong) {
      if (whole.find_first_of("/:\\") != std::string_view::npos) return;
      if (match_start > 0 && is_locator_neighbour(text[match_start - 1])) return;
      if (end < text.size() && is_locator_neighbour(text[end])) return;
      const std::size_t near = char_boundary(text, match_start >= 8 ? match_start - 8 : 0);
      const std::string_view prefix = text.substr(near, match_start - near);
      if (std::any_of(kLocatorPrefixes.begin(), kLocatorPrefixes.end(),
                      [&](std::string_view p) { return prefix.find(p) != std::string_view::npos; })) {
        return;
      }
    }
    if (is_template_var(token) || is_hex_digest(token) || is_uuid(token) || is_business_id_assignment(whole)) return;
    if (!entropy_at_least(token, context == Context::None ? 4.8 : 4.0)) return;
    out.push_back({start, end, FindingKind::Credential});
  });
}

}  // namespace

Filter Filter::build(std::string_view rules_toml) {
  Filter filter;
  filter.rules_ = load_rules(rules_toml);
  return filter;
}

std::vector<Finding> Filter::detect(std::string_view text) const {
  std::vector<Finding> found;
  detect_into(text, found);
  return found;
}

void Filter::detect_into(std::string_view text, std::vector<Finding>& found) const {
  thread_local std::vector<std::size_t> selected;
  thread_local std::vector<SshTarget> ssh_targets;
  found.clear();
  ssh_targets.clear();
  find_personal_data(text, found, &ssh_targets);
  rules_.gate.select(text, selected);
  for (std::size_t index : selected) {
    for (auto [start, end] : rules_.rules[index].find_secrets(text)) found.push_back({start, end, FindingKind::Credential});
  }
  credential_assignment_pass(text, found);
  entropy_token_pass(text, found);
  keep_ssh_targets_of_real_commands(text, ssh_targets, found);

  std::erase_if(found, [](const Finding& f) { return f.end <= f.start; });
  std::stable_sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (kept > 0 && found[i].start < found[kept - 1].end) {
      found[kept - 1].end = std::max(found[kept - 1].end, found[i].end);
    } else {
      found[kept++] = found[i];
    }
  }
  found.resize(kept);
}

namespace {

bool is_label(std::string_view span, const RedactionLabels& labels) {
  return std::find(labels.texts.begin(), labels.texts.end(), span) != labels.texts.end();
}

// One pass: each finding replaced by its label, a span that already is a label kept.
Redacted redact_once(std::string_view text, const std::vector<Finding>& found, const RedactionLabels& labels) {
  Redacted result;
  std::size_t copied = 0;
  for (const Finding& f : found) {
    if (is_label(text.substr(f.start, f.end - f.start), labels)) continue;
    if (!result.text) {
      result.text.emplace();
      result.text->reserve(text.size());
    }
    result.text->append(text.substr(copied, f.start - copied));
    result.text->append(labels.of(f.kind));
    ++result.count;
    copied = f.end;
  }
  if (result.text) result.text->append(text.substr(copied));
  return result;
}

}  // namespace

Redacted Filter::redact_cow(std::string_view text, const RedactionLabels& labels) const {
  thread_local std::vector<Finding> found;
  detect_into(text, found);
  Redacted result = redact_once(text, found, labels);
  result.passes = 1;
  while (result.text && result.passes < kMaxRedactionPasses) {
    detect_into(*result.text, found);
    Redacted again = redact_once(*result.text, found, labels);
    ++result.passes;
    if (!again.text) break;
    result.text = std::move(again.text);
    result.count += again.count;
  }
  return result;
}

const Filter& shared_filter() {
  static const Filter filter = Filter::build(kGitleaksRulesToml);  // a function-local static: a once-guard
  return filter;
}

}  // namespace vevodaz::proxy::privacy_filter
