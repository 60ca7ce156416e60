#include "engine/proxy/privacy_filter/secrets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::privacy_filter");
  return instance;
}

std::size_t offset_of(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

std::unique_ptr<RE2> compile(std::string_view pattern, std::string* error = nullptr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

const RE2& re_template_var() {
  static const RE2& re = fixed_pattern(
      R"(^(?:\{\{[^{}]+\}\}|\$\{[^{}]+\}|%\{[^{}]+\}|<[^<>]+>|\$[A-Za-z_][A-Za-z0-9_]*|%[A-Za-z_][A-Za-z0-9_]*%)$)");
  return re;
}
const RE2& re_host_port_prefix() {
  static const RE2& re = fixed_pattern(R"(^[A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9-]+:)");
  return re;
}
const RE2& re_uuid() {
  static const RE2& re =
      fixed_pattern(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return re;
}

bool full_match(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool partial_match(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::array<double, 257>& max_entropy() {
  static const std::array<double, 257> table = [] {
    std::array<double, 257> t{};
    for (std::size_t n = 1; n < t.size(); ++n) t[n] = std::log2(static_cast<double>(n));
    return t;
  }();
  return table;
}

constexpr std::array<std::string_view, 17> kPlaceholderMarkers = {
    "REPLACE_ME",  "REPLACE_THIS", "REPLACE_WITH", "YOUR_KEY",     "YOUR_TOKEN",    "YOUR_SECRET",
    "YOUR_API_KEY", "YOUR_PASSWORD", "INSERT_HERE", "INSERT_KEY",  "INSERT_TOKEN",  "PLACEHOLDER",
    "EXAMPLE_KEY", "EXAMPLE_TOKEN", "TODO",         "FIXME",       "XXXX"};
constexpr std::array<std::string_view, 6> kCredentialWords = {"key", "secret", "token", "auth", "password",
                                                              "credential"};
constexpr std::array<std::string_view, 6> kBusinessIdSuffixes = {"_id", "_no", "_uuid", "_uid", "_oid", "_seq"};

// --- Reading the TOML text ---

struct TomlAllowlist {
  std::vector<std::string> regexes;
  std::string regex_target;
  std::vector<std::string> stopwords;
  std::string condition;
  std::vector<std::string> paths;
};

struct TomlRule {
  std::string id;
  std::string regex;
  std::vector<std::string> keywords;
  double entropy = 0;
  std::size_t secret_group = 0;
  std::vector<TomlAllowlist> allowlists;
};

[[noreturn]] void bad(std::string_view where, std::string_view expected) {
  throw std::runtime_error(fmt::format("{}: expected {}", where, expected));
}

std::string read_string(const toml::node& node, std::string_view where) {
  if (const auto* s = node.as_string()) return s->get();
  bad(where, "a string");
}

std::vector<std::string> read_strings(const toml::node& node, std::string_view where) {
  const auto* array = node.as_array();
  if (array == nullptr) bad(where, "an array of strings");
  std::vector<std::string> out;
  for (const auto& element : *array) out.push_back(read_string(element, where));
  return out;
}

TomlAllowlist read_allowlist(const toml::node& node, std::string_view where) {
  const auto* table = node.as_table();
  if (table == nullptr) bad(where, "a table");
  TomlAllowlist out;
  for (const auto& [key, value] : *table) {
    const std::string_view k = key.str();
    if (k == "regexes") out.regexes = read_strings(value, where);
    else if (k == "regexTarget") out.regex_target = read_string(value, where);
    else if (k == "stopwords") out.stopwords = read_strings(value, where);
    else if (k == "condition") out.condition = read_string(value, where);
    else if (k == "paths") out.paths = read_strings(value, where);
  }
  return out;
}

TomlRule read_rule(const toml::node& node, std::string_view where) {
  const auto* table = node.as_table();
  if (table == nullptr) bad(where, "a table");
  TomlRule out;
  for (const auto& [key, value] : *table) {
    const std::string_view k = key.str();
    if (k == "id") {
      out.id = read_string(value, where);
    } else if (k == "regex") {
      out.regex = read_string(value, where);
    } else if (k == "keywords") {
      out.keywords = read_strings(value, where);
    } else if (k == "entropy") {
      if (const auto* f = value.as_floating_point()) out.entropy = f->get();
      else if (const auto* i = value.as_integer()) out.entropy = static_cast<double>(i->get());
      else bad(where, "a number for entropy");
    } else if (k == "secretGroup") {
      const auto* i = value.as_integer();
      if (i == nullptr || i->get() < 0) bad(where, "a non-negative integer for secretGroup");
      out.secret_group = static_cast<std::size_t>(i->get());
    } else if (k == "allowlists") {
      const auto* array = value.as_array();
      if (array == nullptr) bad(where, "an array of tables for allowlists");
      for (const auto& element : *array) out.allowlists.push_back(read_allowlist(element, where));
    }
  }
  return out;
}

std::vector<TomlRule> parse_rules(std::string_view text) {
  toml::table root = toml::parse(text);
  std::vector<TomlRule> out;
  if (const auto* rules = root.get("rules")) {
    const auto* array = rules->as_array();
    if (array == nullptr) bad("rules", "an array of tables");
    for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_rule(*array->get(i), fmt::format("rules[{}]", i)));
  }
  return out;
}

std::optional<RuleAllowlist> allowlist_from_toml(const TomlAllowlist& in) {
  RuleAllowlist out;
  out.and_condition = in.condition.size() == 3 && (in.condition[0] | 0x20) == 'a' && (in.condition[1] | 0x20) == 'n' &&
                      (in.condition[2] | 0x20) == 'd';
  if (out.and_condition && !in.paths.empty()) return std::nullopt;
  for (const auto& pattern : in.regexes) {
    std::string error;
    if (auto re = compile(pattern, &error)) {
      out.regexes.push_back(std::move(re));
    } else {
      logger()->warn("[PrivacyFilter] Skipped incompatible allowlist regex: {}", error);
    }
  }
  for (const auto& word : in.stopwords) out.stopwords.push_back(unicode_lower(word));
  if (!out.stopwords.empty()) {
    RE2::Options options;
    options.set_literal(true);
    options.set_log_errors(false);
    options.set_max_mem(32 << 20);
    auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    bool ok = true;
    for (const auto& word : out.stopwords) ok = ok && set->Add(word, nullptr) >= 0;
    if (ok && set->Compile()) out.stopword_set = std::move(set);
  }
  out.regex_target = in.regex_target;
  return out;
}

SecretRule fallback_rule(const char* pattern, std::vector<std::string> keywords) {
  SecretRule rule;
  rule.regex = std::make_unique<RE2>(pattern);
  if (!rule.regex->ok()) throw std::logic_error(fmt::format("fallback rule does not compile: {}", rule.regex->error()));
  rule.keywords = std::move(keywords);
  return rule;
}

// Vendors' published token forms, for when the embedded rule set yields nothing.
void append_fallback_rules(std::vector<SecretRule>& rules) {
  rules.push_back(fallback_rule(R"(sk-(?:proj-)?[A-Za-z0-9_-]{20,})", {"sk-"}));
  rules.push_back(fallback_rule(R"(AKIA[A-Z0-9]{16})", {"akia"}));
  rules.push_back(fallback_rule(R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,})", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}));
  rules.push_back(fallback_rule(R"(AIza[A-Za-z0-9_-]{35})", {"aiza"}));
  rules.push_back(fallback_rule(R"(xox[baprs]-[A-Za-z0-9-]{10,})", {"xox"}));
  rules.push_back(fallback_rule(R"(eyJ[A-Za-z0-9_-]{5,}\.eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,})", {"eyj"}));
  rules.push_back(fallback_rule(R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)", {"private key"}));
}

bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

const RE2& fixed_pattern(const char* pattern) {
  auto* re = new RE2(pattern);  // deliberately never freed: read by every request until exit
  if (!re->ok()) throw std::logic_error(fmt::format("privacy filter pattern does not compile: {}", re->error()));
  return *re;
}

std::size_t char_boundary(std::string_view text, std::size_t from) {
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return from;
}

std::string lower_text(std::string_view text) {
  if (has_non_ascii(text)) return unicode_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_first(const RE2& re, std::string_view text) {
  re2::StringPiece whole;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &whole, 1)) {
    return std::nullopt;
  }
  const std::size_t start = offset_of(text, whole);
  return std::pair{start, start + whole.size()};
}

bool RuleAllowlist::matches(std::string_view text, std::pair<std::size_t, std::size_t> match,
                            std::pair<std::size_t, std::size_t> secret) const {
  std::string_view target;
  if (regex_target == "line") {
    const std::size_t before = secret.first == 0 ? std::string_view::npos : text.rfind('\n', secret.first - 1);
    const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    std::size_t line_end = text.find('\n', secret.second);
    if (line_end == std::string_view::npos) line_end = text.size();
    target = text.substr(line_start, line_end - line_start);
  } else if (regex_target == "match") {
    target = text.substr(match.first, match.second - match.first);
  } else {
    target = text.substr(secret.first, secret.second - secret.first);
  }
  const bool regex_hit =
      std::any_of(regexes.begin(), regexes.end(), [&](const auto& re) { return partial_match(*re, target); });
  bool stopword_hit = false;
  if (!stopwords.empty()) {
    const std::string lowered = lower_text(text.substr(secret.first, secret.second - secret.first));
    if (stopword_set) {
      stopword_hit = stopword_set->Match(re2::StringPiece(lowered.data(), lowered.size()), nullptr);
    } else {
      stopword_hit = std::any_of(stopwords.begin(), stopwords.end(),
                                 [&](const std::string& word) { return lowered.find(word) != std::string::npos; });
    }
  }
  if (!and_condition) return regex_hit || stopword_hit;
  if (!stopwords.empty()) return stopword_hit && (regexes.empty() || regex_hit);
  return regex_hit;
}

std::vector<std::pair<std::size_t, std::size_t>> SecretRule::find_secrets(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_match(*regex, text, [&](const re2::StringPiece* groups, int count) {
    const std::pair match{offset_of(text, groups[0]), offset_of(text, groups[0]) + groups[0].size()};
    std::pair secret = match;
    if (!whole_match) {
      if (secret_group > 0) {
        if (secret_group >= static_cast<std::size_t>(count) || groups[secret_group].data() == nullptr) return;
        secret = {offset_of(text, groups[secret_group]), offset_of(text, groups[secret_group]) + groups[secret_group].size()};
      } else {
        for (int g = 1; g < count; ++g) {
          if (groups[g].data() != nullptr && !groups[g].empty()) {
            secret = {offset_of(text, groups[g]), offset_of(text, groups[g]) + groups[g].size()};
            break;
          }
        }
      }
    }
    if (secret.second <= secret.first) return;
    for (const auto& allowlist : allowlists) {
      if (allowlist.matches(text, match, secret)) return;
    }
    const std::string_view secret_text = text.substr(secret.first, secret.second - secret.first);
    if (entropy > 0 && !entropy_at_least(secret_text, entropy)) return;
    if (is_generic) {
      const std::string_view whole = text.substr(match.first, match.second - match.first);
      if (whole.find("://") != std::string_view::npos) return;
      if (partial_match(re_host_port_prefix(), whole)) return;
      if (is_hex_digest(secret_text)) return;
      if (is_uuid(secret_text)) return;
      if (is_business_id_assignment(whole)) return;
      if (secret_text.find(',') != std::string_view::npos) return;
    }
    if (is_template_var(secret_text) || is_likely_placeholder(secret_text)) return;
    out.push_back(secret);
  });
  return out;
}

KeywordGate KeywordGate::build(const std::vector<SecretRule>& rules) {
  KeywordGate gate;
  gate.rule_count_ = rules.size();
  std::unordered_map<std::string, std::size_t> numbers;
  for (std::size_t j = 0; j < rules.size(); ++j) {
    const auto& keywords = rules[j].keywords;
    if (keywords.empty() || std::any_of(keywords.begin(), keywords.end(), [](const auto& k) { return k.empty(); })) {
      gate.always_rules_.push_back(j);
      continue;
    }
    for (const auto& keyword : keywords) {
      auto [it, fresh] = numbers.try_emplace(keyword, gate.keywords_.size());
      if (fresh) {
        gate.keywords_.push_back(keyword);
        gate.pattern_rules_.emplace_back();
      }
      auto& list = gate.pattern_rules_[it->second];
      if (list.empty() || list.back() != j) list.push_back(j);
    }
  }
  gate.all_ascii_ = std::none_of(gate.keywords_.begin(), gate.keywords_.end(), has_non_ascii);
  if (!gate.keywords_.empty()) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_literal(true);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    std::string error;
    bool ok = true;
    for (const auto& keyword : gate.keywords_) {
      if (set->Add(keyword, &error) < 0) {
        ok = false;
        break;
      }
    }
    if (ok && !set->Compile()) {
      ok = false;
      error = "out of memory";
    }
    if (ok) {
      gate.automaton_ = std::move(set);
    } else {
      logger()->warn("[PrivacyFilter] Keyword automaton build failed, falling back: {}", error);
    }
  }
  return gate;
}

void KeywordGate::select(std::string_view text, std::vector<std::size_t>& out) const {
  // Scratch kept per thread so that a steady stream of texts allocates nothing here.
  thread_local std::vector<unsigned char> chosen;
  thread_local std::vector<int> hits;
  chosen.assign(rule_count_, 0);
  std::size_t selected = 0;
  auto choose = [&](std::size_t j) {
    if (!chosen[j]) {
      chosen[j] = 1;
      ++selected;
    }
  };
  for (std::size_t j : always_rules_) choose(j);
  if (selected < rule_count_) {
    if (!automaton_) {
      const std::string lowered = unicode_lower(text);
      for (std::size_t p = 0; p < keywords_.size() && selected < rule_count_; ++p) {
        if (lowered.find(keywords_[p]) == std::string::npos) continue;
        for (std::size_t j : pattern_rules_[p]) choose(j);
      }
    } else {
      // U+0130 and U+212A lower-case to ASCII letters, which the byte-wise folding cannot see.
      const bool plain = all_ascii_ && text.find("\xC4\xB0") == std::string_view::npos &&
                         text.find("\xE2\x84\xAA") == std::string_view::npos;
      std::string lowered;
      if (!plain) lowered = unicode_lower(text);
      const std::string_view haystack = plain ? text : std::string_view(lowered);
      hits.clear();
      // Asking for the pattern numbers allocates inside RE2; most texts hold no keyword at all.
      const re2::StringPiece piece(haystack.data(), haystack.size());
      if (automaton_->Match(piece, nullptr)) automaton_->Match(piece, &hits);
      for (int p : hits) {
        for (std::size_t j : pattern_rules_[static_cast<std::size_t>(p)]) choose(j);
        if (selected == rule_count_) break;
      }
    }
  }
  out.clear();
  for (std::size_t j = 0; j < rule_count_ && out.size() < selected; ++j) {
    if (chosen[j]) out.push_back(j);
  }
}

RuleSet load_rules(std::string_view toml_text) {
  RuleSet set;
  std::vector<TomlRule> parsed;
  try {
    parsed = parse_rules(toml_text);
  } catch (const toml::parse_error& e) {
    logger()->warn("[PrivacyFilter] Failed to parse gitleaks rules: {}", e.description());
    parsed.clear();
  } catch (const std::exception& e) {
    logger()->warn("[PrivacyFilter] Failed to parse gitleaks rules: {}", e.what());
    parsed.clear();
  }
  for (const auto& in : parsed) {
    if (in.regex.empty()) continue;
    SecretRule rule;
    rule.regex = compile(in.regex);
    if (!rule.regex) {
      ++set.skipped;
      continue;
    }
    for (const auto& keyword : in.keywords) rule.keywords.push_back(unicode_lower(keyword));
    for (const auto& allowlist : in.allowlists) {
      if (auto compiled = allowlist_from_toml(allowlist)) rule.allowlists.push_back(std::move(*compiled));
    }
    rule.entropy = in.entropy;
    rule.secret_group = in.secret_group;
    rule.is_generic = in.id == "generic-api-key";
    rule.whole_match = in.id == "jwt-base64" || in.id == "microsoft-teams-webhook";
    set.rules.push_back(std::move(rule));
  }
  if (set.rules.empty()) append_fallback_rules(set.rules);
  set.gate = KeywordGate::build(set.rules);
  logger()->info("[PrivacyFilter] Loaded {} gitleaks rules ({} skipped)", set.rules.size(), set.skipped);
  return set;
}

bool entropy_at_least(std::string_view bytes, double threshold) {
  if (bytes.empty()) return threshold <= 0;
  std::array<std::size_t, 256> counts{};
  for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
  const auto distinct = static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](auto n) { return n > 0; }));
  if (threshold > max_entropy()[distinct] + 1e-12) return false;
  const auto length = static_cast<double>(bytes.size());
  double h = 0;
  for (std::size_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / length;
    h -= p * std::log2(p);
  }
  return threshold <= h;
}

bool is_likely_placeholder(std::string_view text) {
  std::string upper;
  if (has_non_ascii(text)) {
    upper = unicode_upper(text);
  } else {
    upper.assign(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  }
  return std::any_of(kPlaceholderMarkers.begin(), kPlaceholderMarkers.end(),
                     [&](std::string_view marker) { return upper.find(marker) != std::string::npos; });
}

bool is_business_id_assignment(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string name = lower_text(text.substr(0, eq));
  if (name.size() < 3) return false;
  for (std::string_view word : kCredentialWords) {
    if (name.find(word) != std::string::npos) return false;
  }
  return std::any_of(kBusinessIdSuffixes.begin(), kBusinessIdSuffixes.end(),
                     [&](std::string_view suffix) { return std::string_view(name).ends_with(suffix); });
}

bool is_uuid(std::string_view text) { return full_match(re_uuid(), text); }
bool is_template_var(std::string_view text) { return full_match(re_template_var(), text); }

bool is_hex_digest(std::string_view text) {
  if (text.size() != 32 && text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace vevodaz::proxy::privacy_filter
