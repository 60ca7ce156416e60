// The privacy filter's secret rules: the gitleaks rule set compiled once, the keyword gate that
// picks which rules run on a text, one rule's secret spans, and the small false-positive tests the
// detector shares with the rules.
//
//   RuleSet set = load_rules(kGitleaksRulesToml);        // 221 rules; the fallback set on bad text
//   for (std::size_t i : set.gate.select(text))
//     for (auto [start, end] : set.rules[i].find_secrets(text)) report(start, end);
//
// Every pattern is RE2. RE2 has no find-all: `for_each_match` finds a match's bounds unanchored,
// reads its groups with an anchored match on exactly that span, and moves one character on after
// an empty match. Everything here is immutable once built and safe to read from many threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace vevodaz::proxy::privacy_filter {

// Unicode White_Space as an RE2 class body (RE2's own \s is ASCII only).
#define VEVODAZ_PF_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Calls `on_match(groups, count)` for each successive match of `re` in `text`, left to right:
// groups[0] is the whole match, groups[1..] the capture groups (null data when a group did not
// take part). After an empty match the search goes on one character later. Allocates nothing for
// patterns of up to 15 groups.
template <typename OnMatch>
void for_each_match(const RE2& re, std::string_view text, OnMatch&& on_match);

// A constant pattern of the filter, compiled on first use and kept for the process. One that does
// not compile is a defect of the build: it throws std::logic_error.
const RE2& fixed_pattern(const char* pattern);

// `from` moved forward past UTF-8 continuation bytes (to the next character boundary).
std::size_t char_boundary(std::string_view text, std::size_t from);

// Full Unicode lower-casing, without ICU for ASCII text.
std::string lower_text(std::string_view text);

// The first match of `re` in `text` (unanchored), or none.
std::optional<std::pair<std::size_t, std::size_t>> find_first(const RE2& re, std::string_view text);

// One rule's exceptions.
struct RuleAllowlist {
  std::vector<std::unique_ptr<RE2>> regexes;
  std::string regex_target;  // "line", "match", anything else: the secret
  std::vector<std::string> stopwords;  // lower-cased
  // The stopwords as one literal matcher (one pass over the secret however many there are); none
  // when it could not be built, and then the list is searched word by word.
  std::unique_ptr<RE2::Set> stopword_set;
  bool and_condition = false;

  // True when the allowlist makes the finding an exception. `match` and `secret` are byte spans
  // of `text`.
  bool matches(std::string_view text, std::pair<std::size_t, std::size_t> match,
               std::pair<std::size_t, std::size_t> secret) const;
};

struct SecretRule {
  std::vector<std::string> keywords;  // lower-cased
  std::vector<RuleAllowlist> allowlists;
  std::unique_ptr<RE2> regex;
  double entropy = 0;
  std::size_t secret_group = 0;
  bool is_generic = false;
  bool whole_match = false;

  // The secret spans (start, end exclusive) the rule reports in `text`, in match order.
  std::vector<std::pair<std::size_t, std::size_t>> find_secrets(std::string_view text) const;
};

// The keyword prefilter over a rule list.
class KeywordGate {
 public:
  static KeywordGate build(const std::vector<SecretRule>& rules);
  // The ascending indexes of the rules that must run on `text`, into `out` (cleared first).
  void select(std::string_view text, std::vector<std::size_t>& out) const;

 private:
  std::size_t rule_count_ = 0;
  std::vector<std::string> keywords_;                  // by pattern number
  std::vector<std::vector<std::size_t>> pattern_rules_;
  std::vector<std::size_t> always_rules_;
  std::unique_ptr<RE2::Set> automaton_;  // Latin-1, literal, case-insensitive; none when absent
  bool all_ascii_ = true;
};

// The compiled rule set.
struct RuleSet {
  std::vector<SecretRule> rules;
  KeywordGate gate;
  std::size_t skipped = 0;  // rules whose regular expression did not compile
};

// Reads the gitleaks TOML text and compiles its rules; the seven built-in fallback rules when the
// text does not parse or yields no rule. Logs "[PrivacyFilter] Loaded {} gitleaks rules ({} skipped)".
// Never fails.
RuleSet load_rules(std::string_view toml_text);

// Shannon entropy of the bytes, in bits per byte, is at least `threshold`.
bool entropy_at_least(std::string_view bytes, double threshold);
// The text looks like a placeholder ("YOUR_TOKEN", "TODO", ...) rather than a real secret.
bool is_likely_placeholder(std::string_view text);
// The text assigns to a name that denotes a business identifier ("order_id=12345").
bool is_business_id_assignment(std::string_view text);
// The text is exactly a UUID; wholly a template or variable reference.
bool is_uuid(std::string_view text);
bool is_template_var(std::string_view text);
// 32, 40 or 64 hexadecimal digits: a digest, not a secret.
bool is_hex_digest(std::string_view text);

namespace detail {
// The byte length of the UTF-8 character starting at `i` (1 for a stray byte).
inline std::size_t char_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return n < text.size() - i ? n : text.size() - i;
}
}  // namespace detail

template <typename OnMatch>
void for_each_match(const RE2& re, std::string_view text, OnMatch&& on_match) {
  constexpr int kInline = 16;
  const re2::StringPiece haystack(text.data(), text.size());
  const int count = 1 + re.NumberOfCapturingGroups();
  re2::StringPiece inline_groups[kInline];
  std::vector<re2::StringPiece> heap_groups;
  re2::StringPiece* groups = inline_groups;
  if (count > kInline) {
    heap_groups.resize(static_cast<std::size_t>(count));
    groups = heap_groups.data();
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece whole;
    if (!re.Match(haystack, pos, text.size(), RE2::UNANCHORED, &whole, 1)) break;
    const auto start = static_cast<std::size_t>(whole.data() - text.data());
    const std::size_t end = start + whole.size();
    if (count == 1 || !re.Match(haystack, start, end, RE2::ANCHOR_BOTH, groups, count)) {
      for (int i = 0; i < count; ++i) groups[i] = re2::StringPiece();
      groups[0] = whole;
    }
    on_match(static_cast<const re2::StringPiece*>(groups), count);
    if (end > start) {
      pos = end;
    } else if (end < text.size()) {
      pos = end + detail::char_length(text, end);
    } else {
      break;
    }
  }
}

}  // namespace vevodaz::proxy::privacy_filter
