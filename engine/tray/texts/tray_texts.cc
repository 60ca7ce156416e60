/*
 * Picks one language's table, copies it into a `TrayTexts` and fills the placeholders in its
 * texts. The code comes from the stored setting or, only when none is stored, from the desktop's
 * locale reduced to a carried code. Both are read anew on each call. `fill` and `fill_label` share
 * one replacement loop, in which the order of the pairs matters.
 */
#include "engine/tray/texts/tray_texts.h"

#include <array>

#include "engine/core/unicode_text.h"
#include "engine/platform/locale.h"
#include "engine/settings/store.h"
#include "engine/tray/texts/language_tables.h"

namespace vevodaz::tray {
namespace {

// Indexed by `index_of(app)` without a range check, so order and length must follow that index.
constexpr std::array<std::string_view, 16> kDisplayNames = {
    "Claude Code", "Claude Desktop", "Codex",        "Gemini CLI", "Grok Build",       "OpenCode",
    "OpenClaw",    "Hermes",         "Pi",           "MiniMax Code", "Kimi Code",      "DeepSeek Harness",
    "Antigravity", "Oh My Pi",       "Copilot CLI",  "WorkBuddy"};

// English is absent because it is the fallback, and "zh-TW" because it is tested before this list
// is searched.
constexpr std::array<std::string_view, 6> kCarriedLanguages = {"zh", "ja", "ko", "tr", "ru", "de"};

// Bytes of multi-byte UTF-8 characters never fall in these ranges, so a label ending in an
// ideograph gives false.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each pair makes one pass over the previous pair's output. Inserted text is not searched again
// for the same key, so a value holding its own placeholder cannot loop.
std::string fill_pairs(std::string_view text, const FillPair* pairs, std::size_t count) {
  std::string out(text);
  std::string placeholder;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [key, value] = pairs[i];
    placeholder.clear();
    placeholder.push_back('{');
    placeholder.append(key);
    placeholder.push_back('}');
    std::size_t at = out.find(placeholder);
    if (at == std::string::npos) continue;
    std::string next;
    next.reserve(out.size() + value.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = out.find(placeholder, from)) {
      next.append(out, from, at - from).append(value);
      from = at + placeholder.size();
    }
    // Keeps what follows the last match.
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

struct LanguageChoice {
  std::optional<std::string> stored;  // the settings' language as stored
  bool show_used = false;
};

// Copies both values out, so the settings handle is gone before any locale lookup. An unset
// display compares unequal to "used".
LanguageChoice read_choice() {
  const auto settings = settings::read_settings();
  return {settings->language, settings->quota_display == std::optional<std::string>("used")};
}

}  // namespace

TrayTexts TrayTexts::for_language(std::string_view code, bool show_used) {
  TrayTexts texts = kSimplifiedChinese;
  if (code == "zh-TW") texts = kTraditionalChinese;
  else if (code == "en") texts = kEnglish;
  else if (code == "ja") texts = kJapanese;
  else if (code == "ko") texts = kKorean;
  else if (code == "tr") texts = kTurkish;
  else if (code == "ru") texts = kRussian;
  else if (code == "de") texts = kGerman;
  // Must follow the table assignments, which overwrite the whole record.
  texts.show_used = show_used;
  return texts;
}

TrayTexts TrayTexts::for_settings(const settings::AppSettings& settings, std::string_view system_language) {
  return for_language(settings.language ? std::string_view(*settings.language) : system_language,
                      settings.quota_display == std::optional<std::string>("used"));
}

TrayTexts TrayTexts::current() {
  const LanguageChoice choice = read_choice();
  // A stored empty string still counts as a choice and selects Simplified Chinese.
  if (choice.stored) return for_language(*choice.stored, choice.show_used);
  return for_language(detect_system_tray_language(), choice.show_used);
}

std::string tray_language() {
  // Copies within the full expression, while the temporary returned by `read_settings` is still
  // alive.
  std::optional<std::string> stored = settings::read_settings()->language;
  if (stored) return std::move(*stored);
  return std::string(detect_system_tray_language());
}

std::string_view detect_system_tray_language() {
  const std::optional<std::string> locale = platform::preferred_locale();
  return tray_language_for_locale(locale ? std::optional<std::string_view>(*locale) : std::nullopt);
}

std::string_view tray_language_for_locale(std::optional<std::string_view> locale) {
  if (!locale) return "zh";
  // Results below are literals or list entries, never slices of this local string.
  const std::string l = unicode_lower(*locale);
  const std::string_view lv = l;
  const std::size_t n = lv.size();
  if (n == 0) return "zh";
  if (n == 1) return "en";
  if (n == 2) {
    for (const std::string_view code : kCarriedLanguages) {
      if (lv == code) return code;
    }
    return "en";
  }
  // The Traditional forms must be tested before the prefix search, which would turn "zh-tw" into
  // "zh".
  if (n == 5 && (lv == "zh-tw" || lv == "zh-hk" || lv == "zh-mo")) return "zh-TW";
  if (n >= 6) {
    if (lv.starts_with("zh-tw-") || lv.starts_with("zh-hk-") || lv.starts_with("zh-mo-")) return "zh-TW";
    if (lv == "zh-hant" || (n >= 8 && lv.starts_with("zh-hant-"))) return "zh-TW";
  }
  // At least three bytes remain here. The hyphen keeps "deu-de" from matching "de"; it and "zh_tw"
  // end as English.
  if (lv[2] == '-') {
    for (const std::string_view code : kCarriedLanguages) {
      if (lv.starts_with(code)) return code;
    }
  }
  return "en";
}

std::string_view app_display_name(AppType app) { return kDisplayNames[index_of(app)]; }

std::string fill(std::string_view text, std::initializer_list<FillPair> pairs) {
  return fill_pairs(text, pairs.begin(), pairs.size());
}

std::string fill_label(std::string_view text, std::string_view label, std::optional<FillPair> extra) {
  std::string spaced(label);
  if (!label.empty() && is_ascii_alnum(label.back())) spaced.push_back(' ');
  // The closing brace is part of the search, so "{label}" does not match inside "{labelSp}".
  const std::array<FillPair, 3> pairs = {FillPair{"labelSp", spaced}, FillPair{"label", label},
                                         extra.value_or(FillPair{})};
  // Without an extra pair the third slot is left out; its empty key would otherwise replace "{}".
  return fill_pairs(text, pairs.data(), extra ? 3 : 2);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (scalar_count(trimmed) <= max_chars) return std::string(trimmed);
  // Prevents `max_chars - 1` from wrapping around to a huge count.
  if (max_chars == 0) return {};
  std::string out(scalar_prefix(trimmed, max_chars - 1));
  out.append("…");
  return out;
}

}  // namespace vevodaz::tray
