/*
 * Turns a model name as logged into a row of the price table. The name is cleaned and expanded
 * into a list of simpler spellings, nearest first; the lookup tries them all for an exact match
 * and only then tries the sufficiently specific ones as prefixes. Each spelling carries a flag
 * saying whether it may be used as a prefix, and names derived from it inherit that flag or lose
 * it. log_pricing_scope_matches applies the same expansion and the same prefix rule to decide
 * whether a log row concerns a given model, so a change to the rules affects both.
 */
#include "engine/database/usage_pricing.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"

namespace vevodaz::database {
namespace {

// Names that may follow "claude-" without belonging to that family. The array size must equal the
// number of entries: a spare slot would be an empty view, which starts_with accepts for any text.
constexpr std::array<std::string_view, 36> kNonClaudeModelPrefixes = {
    "abab",     "ark-code", "arctic", "astron", "codex",   "command-r", "deepseek", "doubao", "ernie",
    "gemini",   "gemma",    "glm",    "gpt",    "grok",    "hermes",    "hy3",      "hunyuan", "jamba",
    "kimi",     "lfm",      "llama",  "longcat", "mercury", "mimo",     "minimax",  "mistral", "mixtral",
    "moonshot", "nemotron", "nova-",  "openai", "qianfan", "qwen",      "seed-",    "solar",   "stepfun"};

// The final dot is part of each entry, so "moonshot." does not match "moonshotai." and the order
// has no effect.
constexpr std::array<std::string_view, 7> kKnownNamespaces = {"openai.", "anthropic.", "google.",  "moonshot.",
                                                               "moonshotai.", "bedrock.", "global."};

// The leading dash keeps the entries apart: a name ending in "-xhigh" does not end in "-high".
constexpr std::array<std::string_view, 5> kEffortSuffixes = {"-minimal", "-low", "-medium", "-high", "-xhigh"};

// Used in two places: gemini_alias maps these names to one model, and
// should_try_pricing_prefix_match refuses them as prefixes.
constexpr std::array<std::string_view, 3> kGeminiAliases = {"gemini-flash-worker-agy", "gemini-4-hydrogen-tiered",
                                                            "gemini-4-hydrogen-orchestrator"};

// The column order sets the meaning of the four PriceRow positions, which callers read by index.
// The trailing space separates the text from the WHERE clause added to it.
constexpr std::string_view kPriceColumns =
    "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
    "cache_creation_cost_per_million FROM model_pricing ";

// An empty text is not a number here; the suffix and version checks rely on that to refuse a
// missing part.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes only A to Z and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != ascii_lower(suffix[i])) return false;
  }
  return true;
}

// True for "claude-gpt-5", where another family's name follows the first seven characters, and
// false for "claude-x-4". Such names are reduced to "gpt-5" and are kept out of the rewrites meant
// for real claude names.
bool remainder_is_non_claude(std::string_view text) {
  if (!text.starts_with("claude-")) return false;
  auto rest = text.substr(7);
  return std::any_of(kNonClaudeModelPrefixes.begin(), kNonClaudeModelPrefixes.end(),
                     [&](std::string_view p) { return rest.starts_with(p); });
}

std::optional<std::string> family_remainder(std::string_view text) {
  if (remainder_is_non_claude(text)) return std::string(text.substr(7));
  return std::nullopt;
}

// "claude-x-4.5" becomes "claude-x-4-5". Other families keep their dots, and a name without one
// gives nothing, so no duplicate is queued.
std::optional<std::string> claude_dots_to_dashes(std::string_view text) {
  if (!text.starts_with("claude-") || text.find('.') == std::string_view::npos || remainder_is_non_claude(text)) {
    return std::nullopt;
  }
  std::string out(text);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

std::optional<std::string> strip_effort_suffix(std::string_view text) {
  for (auto suffix : kEffortSuffixes) {
    // The strict comparison leaves at least one character, so a bare "-high" is not reduced to
    // nothing.
    if (text.size() > suffix.size() && ends_with_ascii_nocase(text, suffix)) {
      return std::string(text.substr(0, text.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

std::optional<std::string> gemini_alias(std::string_view text) {
  if (std::find(kGeminiAliases.begin(), kGeminiAliases.end(), text) != kGeminiAliases.end()) {
    return std::string("gemini-4-hydrogen");
  }
  return std::nullopt;
}

std::optional<std::string> strip_thinking_suffix(std::string_view text) {
  constexpr std::string_view kSuffix = "-thinking";
  if (!text.starts_with("claude-") || remainder_is_non_claude(text) || !text.ends_with(kSuffix)) return std::nullopt;
  // Eight is the length of "claude-" plus one character, so something must remain after the family
  // name.
  if (text.size() - kSuffix.size() < 8) return std::nullopt;
  return std::string(text.substr(0, text.size() - kSuffix.size()));
}

// Runs one price query with a single text parameter. No matching row is an empty optional; a
// failure while preparing, binding, stepping or reading is an error that starts with the caller's
// message. The prices stay text here, and parsing them is left to the caller.
Result<std::optional<PriceRow>> query_price_row(Connection& conn, std::string_view sql, std::string_view param,
                                                std::string_view failure) {
  auto fail = [&](const SqlError& e) { return std::unexpected(AppError::database(fmt::format("{}: {}", failure, e.message))); };
  auto st = conn.prepare_cached(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, param); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PriceRow>{};
  PriceRow out;
  for (int i = 0; i < 4; ++i) {
    auto text = st->text(i);
    if (!text) return fail(text.error());
    out[static_cast<std::size_t>(i)] = std::move(*text);
  }
  return std::optional<PriceRow>(std::move(out));
}

}  // namespace

// All four texts must parse before a price is returned; the first that does not supplies the
// error.
std::expected<ModelPricing, std::string> ModelPricing::from_strings(std::string_view input, std::string_view output,
                                                                    std::string_view cache_read,
                                                                    std::string_view cache_creation) {
  ModelPricing p;
  auto in = parse_decimal(input);
  if (!in) return std::unexpected(in.error());
  auto out = parse_decimal(output);
  if (!out) return std::unexpected(out.error());
  auto read = parse_decimal(cache_read);
  if (!read) return std::unexpected(read.error());
  auto write = parse_decimal(cache_creation);
  if (!write) return std::unexpected(write.error());
  p.input_cost_per_million = *in;
  p.output_cost_per_million = *out;
  p.cache_read_cost_per_million = *read;
  p.cache_creation_cost_per_million = *write;
  return p;
}

// Works in a fixed order: "vendor/Model@A[1m]:beta" becomes "Model@A[1m]:beta", then
// "Model@A[1m]", then "model-a[1m]", then "model-a". Cutting at the last slash comes before
// cutting at the first colon, since a colon ahead of the slash would otherwise discard the model
// itself.
std::string clean_model_id_for_pricing(std::string_view model_id) {
  if (auto slash = model_id.rfind('/'); slash != std::string_view::npos) model_id = model_id.substr(slash + 1);
  if (auto colon = model_id.find(':'); colon != std::string_view::npos) model_id = model_id.substr(0, colon);
  std::string out(trim_unicode_whitespace(model_id));
  // Lowercasing comes before the "[1m]" check, so "[1M]" is removed too, however often it is
  // repeated.
  for (char& c : out) c = c == '@' ? '-' : ascii_lower(c);
  while (out.ends_with("[1m]")) out.resize(out.size() - 4);
  // Removing the tag can expose a space, as in "model [1m]", so the text is trimmed again.
  return std::string(trim_unicode_whitespace(out));
}

bool is_placeholder_pricing_model(std::string_view model_id) {
  std::string t(trim_unicode_whitespace(model_id));
  for (char& c : t) c = ascii_lower(c);
  return t.empty() || t == "null" || t == "none" || t == "unknown";
}

std::optional<std::string> strip_known_model_namespace(std::string_view text) {
  // Cuts whatever stands before the last "claude-", whether or not it is a known namespace:
  // "x.anthropic.claude-y" gives "claude-y". At position 0 there is nothing to remove.
  if (auto pos = text.rfind("claude-"); pos != std::string_view::npos && pos != 0) {
    return std::string(text.substr(pos));
  }
  for (auto ns : kKnownNamespaces) {
    if (text.starts_with(ns)) return std::string(text.substr(ns.size()));
  }
  return std::nullopt;
}

// Removes a trailing "-v" and digits, as in "claude-x-v2". A ":0" behind it is already gone,
// because cleaning cuts at the colon.
std::optional<std::string> strip_bedrock_model_version_suffix(std::string_view text) {
  auto pos = text.rfind("-v");
  if (pos == std::string_view::npos || pos == 0 || pos + 2 >= text.size()) return std::nullopt;
  if (!is_digits(text.substr(pos + 2))) return std::nullopt;
  return std::string(text.substr(0, pos));
}

std::optional<std::string> strip_model_date_suffix(std::string_view text) {
  // The dashed form, four, two and two digits with their dashes, takes 11 characters; the twelfth
  // ensures that some name is left.
  if (text.size() >= 12) {
    auto tail = text.substr(text.size() - 11);
    if (tail[0] == '-' && is_digits(tail.substr(1, 4)) && tail[5] == '-' && is_digits(tail.substr(6, 2)) &&
        tail[8] == '-' && is_digits(tail.substr(9, 2))) {
      return std::string(text.substr(0, text.size() - 11));
    }
  }
  auto dash = text.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto digits = text.substr(dash + 1);
  if (!is_digits(digits)) return std::nullopt;
  // Eight digits are accepted as they are. Six digits are more easily a plain number, so their
  // middle and last pairs must fit a month and a day: "991231" passes, while "123456" fails on
  // month 34.
  if (digits.size() == 8) return std::string(text.substr(0, dash));
  if (digits.size() == 6) {
    const int month = (digits[2] - '0') * 10 + (digits[3] - '0');
    const int day = (digits[4] - '0') * 10 + (digits[5] - '0');
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) return std::string(text.substr(0, dash));
  }
  return std::nullopt;
}

std::optional<std::string> strip_gemini_flash_tiered_suffix(std::string_view text) {
  constexpr std::string_view kHead = "gemini-", kTail = "-flash-tiered";
  // 21 is the 7 characters of the head, the 13 of the tail and at least one for the version.
  // Without this check "gemini-flash-tiered", where head and tail share a dash, would make the
  // length below wrap around.
  if (!text.starts_with(kHead) || !text.ends_with(kTail) || text.size() < 21) return std::nullopt;
  auto version = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  std::size_t start = 0;
  // Each part between dots must be digits, so "gemini-2.5-flash-tiered" becomes
  // "gemini-2.5-flash", while a version such as "2..5" is refused.
  for (;;) {
    auto dot = version.find('.', start);
    auto group = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_digits(group)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fmt::format("gemini-{}-flash", version);
}

// Breadth-first expansion: each accepted name queues what the strip functions make of it, so the
// output runs from the fewest changes to the most. "claude-x-4.5-high" yields itself,
// "claude-x-4-5-high", "claude-x-4.5" and "claude-x-4-5". A placeholder yields an empty list,
// which callers treat as no match.
std::vector<PricingCandidate> model_pricing_candidates(std::string_view model_id) {
  std::vector<PricingCandidate> out;
  const std::string cleaned = clean_model_id_for_pricing(model_id);
  if (is_placeholder_pricing_model(cleaned)) return out;
  std::deque<PricingCandidate> queue{{cleaned, true}};
  while (!queue.empty()) {
    PricingCandidate next = std::move(queue.front());
    queue.pop_front();
    if (next.model_id.empty()) continue;
    auto existing = std::find_if(out.begin(), out.end(), [&](const auto& c) { return c.model_id == next.model_id; });
    if (existing != out.end()) {
      // A repeated name is dropped unless it now brings the prefix permission the earlier entry
      // lacked. It is then expanded again, to pass that permission on to its derived names. A name
      // is thus expanded at most twice, which also ends the loop.
      if (existing->allow_prefix || !next.allow_prefix) continue;
      existing->allow_prefix = true;
    } else {
      out.push_back(next);
    }
    const std::string_view id = next.model_id;
    auto push = [&](std::optional<std::string> derived, bool allow) {
      if (derived) queue.push_back(PricingCandidate{std::move(*derived), allow});
    };
    const bool allow = next.allow_prefix;
    push(strip_known_model_namespace(id), allow);
    push(family_remainder(id), allow);
    push(strip_bedrock_model_version_suffix(id), allow);
    push(claude_dots_to_dashes(id), allow);
    push(strip_model_date_suffix(id), allow);
    push(strip_effort_suffix(id), allow);
    // These two results stand for one specific model, so they may match exactly but not as a
    // prefix, and names derived from them inherit the restriction.
    push(strip_gemini_flash_tiered_suffix(id), false);
    push(gemini_alias(id), false);
    push(strip_thinking_suffix(id), allow);
  }
  return out;
}

// Counts dashes to judge whether a name is specific enough, since a short one would catch
// unrelated models. "claude-x-4-5" has the three it needs and "claude-x-4" does not; "gpt-5-mini"
// passes and "gpt-5" fails; "o1-mini" passes and "o1" fails.
bool should_try_pricing_prefix_match(std::string_view t) {
  if (std::find(kGeminiAliases.begin(), kGeminiAliases.end(), t) != kGeminiAliases.end()) return false;
  if (strip_gemini_flash_tiered_suffix(t)) return false;
  const auto dashes = std::count(t.begin(), t.end(), '-');
  if (t.starts_with("claude-")) return dashes >= 3;
  if (t.size() < 2) return false;
  for (std::string_view p : {"o1", "o3", "o4", "o5"}) {
    if (t.starts_with(p)) return dashes >= 1;
  }
  if (t.size() < 4) return false;
  for (std::string_view p : {"gpt-", "gemini-", "deepseek-", "qwen-", "glm-", "kimi-", "minimax-"}) {
    if (t.starts_with(p)) return dashes >= 2;
  }
  return false;
}

// Candidates are lowercase, so the comparison ignores case to find ids stored in capitals. If
// several rows differ only in case, the one with the lowest rowid wins.
Result<std::optional<PriceRow>> query_model_pricing_exact(Connection& conn, std::string_view candidate) {
  static const std::string sql =
      std::string(kPriceColumns) + "WHERE model_id = ?1 COLLATE NOCASE ORDER BY rowid LIMIT 1";
  return query_price_row(conn, sql, candidate, "查询模型定价失败");
}

Result<std::optional<PriceRow>> query_model_pricing_prefix(Connection& conn, std::string_view candidate) {
  static const std::string sql =
      std::string(kPriceColumns) + "WHERE model_id LIKE ?1 ESCAPE '\\' ORDER BY LENGTH(model_id) ASC, rowid LIMIT 1";
  std::string pattern;
  pattern.reserve(candidate.size() + 4);
  // "%", "_" and the backslash are escaped so that they match themselves; an unescaped "_" in a
  // model name would stand for any character.
  for (char c : candidate) {
    if (c == '\\') pattern += "\\\\";
    else if (c == '%' || c == '_') { pattern += '\\'; pattern += c; }
    else pattern += c;
  }
  // Requiring a dash after the candidate lets "gpt-5-mini" find "gpt-5-mini-x" but not
  // "gpt-5-minis". The query orders by length, so the shortest such id is taken.
  pattern += "-%";
  return query_price_row(conn, sql, pattern, "查询模型前缀定价失败");
}

Result<std::optional<PriceRow>> find_model_pricing_row(Connection& conn, std::string_view model_id) {
  const auto candidates = model_pricing_candidates(model_id);
  // Exact matches are tried for the whole list before the first prefix, so an exact hit on a
  // heavily reduced name beats a prefix hit on the original one.
  for (const auto& c : candidates) {
    VZ_TRY(auto row, query_model_pricing_exact(conn, c.model_id));
    if (row) return row;
  }
  for (const auto& c : candidates) {
    if (!c.allow_prefix || !should_try_pricing_prefix_match(c.model_id)) continue;
    VZ_TRY(auto row, query_model_pricing_prefix(conn, c.model_id));
    if (row) return row;
  }
  return std::optional<PriceRow>{};
}

// Tells whether a row could take its price from the scope model, by its model, its requested model
// or its pricing model. One match is enough; which of the names then sets the price is decided
// during repricing.
bool log_pricing_scope_matches(std::string_view model, const std::optional<std::string>& request_model,
                               const std::optional<std::string>& pricing_model,
                               const std::vector<PricingCandidate>& scope) {
  if (scope.empty()) return false;
  auto matches = [&](std::string_view text) {
    for (const auto& c : model_pricing_candidates(text)) {
      const bool prefix_ok = c.allow_prefix && should_try_pricing_prefix_match(c.model_id);
      for (const auto& s : scope) {
        if (s.model_id == c.model_id) return true;
        // The same rule as the LIKE pattern, applied in memory: the row's name must be followed by
        // a dash in the scope name. The length comparison comes first because the index below
        // needs a character at that position.
        if (prefix_ok && s.model_id.size() > c.model_id.size() && s.model_id.starts_with(c.model_id) &&
            s.model_id[c.model_id.size()] == '-') {
          return true;
        }
      }
    }
    return false;
  };
  if (matches(model)) return true;
  if (request_model && matches(*request_model)) return true;
  return pricing_model && matches(*pricing_model);
}

}  // namespace vevodaz::database
