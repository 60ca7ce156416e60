/*
 * Turns a requested effort word into the word an upstream accepts. The request and the entries of
 * a supported list pass through the same trimming, ASCII lower-casing and rank lookup, so the
 * later choices compare small integers instead of text. The mode then decides how a rank becomes a
 * word: by clamping, by bands, or by a search through the supported list.
 */
#include "engine/proxy/codex_chat/transform.h"

#include <algorithm>
#include <array>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// The effort words in rank order; a word's index is its rank.
constexpr std::array<std::string_view, 7> kEffortWords = {"minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

std::string normalized_word(std::string_view text) {
  std::string word(trim_unicode_whitespace(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

std::optional<int> rank_of_normalized(std::string_view word) {
  for (std::size_t i = 0; i < kEffortWords.size(); ++i) {
    if (kEffortWords[i] == word) return static_cast<int>(i);
  }
  return std::nullopt;
}

// One pass tracks both candidates, and the highest entry counts only when no entry reaches the
// request. With low, high, max (ranks 1, 3, 5), a request of 2 gives "high" and a request of 6
// gives "max".
std::optional<std::string_view> pick_supported(int requested, const std::vector<std::string>& supported) {
  const std::string* at_least = nullptr;  // lowest rank >= requested, earliest on ties
  int at_least_rank = 0;
  const std::string* highest = nullptr;  // highest rank, latest on ties
  int highest_rank = 0;
  for (const std::string& entry : supported) {
    const std::optional<int> rank = zen_effort_rank(entry);
    if (!rank) continue;
    if (*rank >= requested && (at_least == nullptr || *rank < at_least_rank)) {
      at_least = &entry;
      at_least_rank = *rank;
    }
    if (highest == nullptr || *rank >= highest_rank) {
      highest = &entry;
      highest_rank = *rank;
    }
  }
  if (at_least != nullptr) return std::string_view(*at_least);
  if (highest != nullptr) return std::string_view(*highest);
  return std::nullopt;
}

}  // namespace

std::optional<int> zen_effort_rank(std::string_view text) { return rank_of_normalized(normalized_word(text)); }

std::optional<std::string_view> map_reasoning_effort(std::string_view effort, std::optional<std::string_view> mode,
                                                     const std::optional<std::vector<std::string>>& supported) {
  const std::string word = normalized_word(effort);
  // Tested before the modes, because "deepseek" and "low_high" turn unranked words into "high" and
  // would otherwise switch reasoning on for "off".
  if (word == "off" || word == "disabled" || word == "none") return std::nullopt;
  const std::optional<int> rank = rank_of_normalized(word);
  const std::string_view mode_text = mode.value_or("passthrough");

  if (mode_text == "zen") {
    if (!supported || !rank) return std::nullopt;
    return pick_supported(*rank, *supported);
  }
  if (mode_text == "openrouter") {
    if (!rank) return std::nullopt;
    // Index 4 is "xhigh", so ranks 5 and 6 both land there.
    return kEffortWords[std::min(*rank, 4)];
  }
  if (mode_text == "deepseek") {
    if (rank && *rank <= 1) return "low";
    if (rank && *rank >= 5) return "max";
    // Reached by ranks 2 to 4 and by unranked words, the empty text included.
    return "high";
  }
  if (mode_text == "low_high") {
    if (rank && *rank <= 1) return "low";
    return "high";
  }
  if (!rank) return std::nullopt;
  return kEffortWords[static_cast<std::size_t>(*rank)];
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
