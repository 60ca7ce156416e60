/*
 * Checks the language tables against a golden file, the choice of language from settings and
 * locale, and the helpers that fill and shorten texts. Most tests pass settings records or locale
 * names in directly; one goes through the process environment and so covers the whole path from
 * the desktop's locale to a finished record. Expected strings are partly table texts, so a changed
 * wording can fail here as well as in the golden comparison.
 */
#include "engine/tray/texts/tray_texts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "engine/settings/app_settings.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::tray {
namespace {

// Pairs each printed name with a member pointer, so one loop can render any language. The order
// here is the line order of the golden file, and a text added to `TrayTexts` is compared only once
// it is listed. `show_used` is no text and has no entry.
constexpr std::pair<std::string_view, std::string_view TrayTexts::*> kFields[] = {
    {"open_main", &TrayTexts::open_main},
    {"open_website", &TrayTexts::open_website},
    {"lightweight_mode", &TrayTexts::lightweight_mode},
    {"quit", &TrayTexts::quit},
    {"quit_stops_routing", &TrayTexts::quit_stops_routing},
    {"restart_to_update", &TrayTexts::restart_to_update},
    {"projects", &TrayTexts::projects},
    {"no_project", &TrayTexts::no_project},
    {"mode_direct", &TrayTexts::mode_direct},
    {"mode_routing", &TrayTexts::mode_routing},
    {"mode_failover", &TrayTexts::mode_failover},
    {"stack_default_provider", &TrayTexts::stack_default_provider},
    {"stack_default_named", &TrayTexts::stack_default_named},
    {"failover_queue_hint", &TrayTexts::failover_queue_hint},
    {"routing_name", &TrayTexts::routing_name},
    {"stack_name", &TrayTexts::stack_name},
    {"needs_routing_suffix", &TrayTexts::needs_routing_suffix},
    {"official_not_routed_suffix", &TrayTexts::official_not_routed_suffix},
    {"open_app_page", &TrayTexts::open_app_page},
    {"add_provider", &TrayTexts::add_provider},
    {"almost_out", &TrayTexts::almost_out},
    {"needs_attention", &TrayTexts::needs_attention},
    {"routing_down", &TrayTexts::routing_down},
    {"resume_failed", &TrayTexts::resume_failed},
    {"switch_failed", &TrayTexts::switch_failed},
    {"more_problems", &TrayTexts::more_problems},
    {"switched_restart", &TrayTexts::switched_restart},
    {"default_changed_restart", &TrayTexts::default_changed_restart},
    {"project_applied", &TrayTexts::project_applied},
    {"tier_five_hour", &TrayTexts::tier_five_hour},
    {"tier_weekly", &TrayTexts::tier_weekly},
    {"tier_fable", &TrayTexts::tier_fable},
    {"tier_monthly", &TrayTexts::tier_monthly},
    {"tier_thirty_day", &TrayTexts::tier_thirty_day},
    {"tier_credits", &TrayTexts::tier_credits},
    {"tier_pro", &TrayTexts::tier_pro},
    {"tier_flash", &TrayTexts::tier_flash},
    {"tier_flash_lite", &TrayTexts::tier_flash_lite},
    {"tier_premium", &TrayTexts::tier_premium},
    {"quota_left", &TrayTexts::quota_left},
    {"quota_used", &TrayTexts::quota_used},
    {"quota_used_up", &TrayTexts::quota_used_up},
    {"balance", &TrayTexts::balance},
    {"plan_expired", &TrayTexts::plan_expired},
    {"used_amount", &TrayTexts::used_amount},
    {"quota_unavailable", &TrayTexts::quota_unavailable},
    {"quota_login_expired", &TrayTexts::quota_login_expired},
    {"quota_token_pending", &TrayTexts::quota_token_pending},
    {"quota_resets", &TrayTexts::quota_resets},
    {"quota_resets_at", &TrayTexts::quota_resets_at},
    {"reset_date_format", &TrayTexts::reset_date_format}
};

// The order sets the order of the language blocks in the golden file.
constexpr std::array<std::string_view, 8> kCodes = {"zh", "zh-TW", "en", "ja", "ko", "tr", "ru", "de"};

// Every text of every language, against the tables as the product defines them.
TEST(TrayTextsTest, EightLanguagesMatchTheGolden) {
  // Everything is gathered into one string and compared once, so a mismatch covers all languages
  // together. The quotes around each text make leading and trailing blanks visible, which matters
  // for the suffix texts.
  std::string rendered;
  for (const std::string_view code : kCodes) {
    const TrayTexts texts = TrayTexts::for_language(code);
    for (const auto& [name, field] : kFields) {
      rendered += fmt::format("{} {} \"{}\"\n", code, name, texts.*field);
    }
  }
  EXPECT_GOLDEN_TEXT(rendered, "testdata/tray_texts.txt");
}

// Only the exact codes pick their language; everything else is Simplified Chinese.
TEST(TrayTextsTest, LanguageChoiceIsExact) {
  struct Case {
    std::optional<std::string> setting;
    std::string_view system;
    std::string_view open_main;
  };
  // `open_main` serves as the probe because it differs between the two Chinese tables, 打开 against
  // 開啟. A setting that is present wins even when it is empty or unknown: "fr" gives Simplified
  // Chinese, not the system's English. Only an absent setting lets the system language through.
  const std::vector<Case> cases = {
      {"en", "de", "Open Vevodaz"},
      {"en-US", "en", "打开 Vevodaz"},
      {"zh-tw", "en", "打开 Vevodaz"},
      {"zh-TW", "en", "開啟 Vevodaz"},
      {"", "en", "打开 Vevodaz"},
      {"EN", "en", "打开 Vevodaz"},
      {"fr", "en", "打开 Vevodaz"},
      {std::nullopt, "de", "Vevodaz öffnen"},
      {std::nullopt, "ko", "Vevodaz 열기"},
      {std::nullopt, "zh", "打开 Vevodaz"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps one case's language from leaking into the next.
    settings::AppSettings record;
    record.language = c.setting;
    EXPECT_EQ(TrayTexts::for_settings(record, c.system).open_main, c.open_main)
        << c.setting.value_or("(none)") << " / " << c.system;
  }
}

TEST(TrayTextsTest, ShowUsedOnlyForExactlyUsed) {
  // The display value is compared as stored, without trimming or case folding, so " used" and
  // "Used" both fall back to the remaining share.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"used", true}, {"Used", false}, {"left", false}, {" used", false}, {std::nullopt, false}};
  for (const auto& [display, show_used] : cases) {
    settings::AppSettings record;
    record.quota_display = display;
    EXPECT_EQ(TrayTexts::for_settings(record, "en").show_used, show_used) << display.value_or("(none)");
  }
}

TEST(TrayLanguageTest, SystemLocaleToLanguageCode) {
  // Case is ignored, but the separator is not: "zh-TW" is Traditional while "zh_TW" ends as
  // English. A longer first part such as "zho" or "deu" does not count as its two-letter code,
  // whereas "de-" with nothing after the hyphen does. "ЯЯ" is two characters but four bytes, so it
  // misses the two-byte branch and falls through to English.
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {std::nullopt, "zh"}, {"", "zh"},           {"x", "en"},         {"ko", "ko"},
      {"KO", "ko"},         {"pt", "en"},         {"zh-Hant-TW", "zh-TW"}, {"zh-Hans-CN", "zh"},
      {"zh_TW", "en"},      {"pt-BR", "en"},      {"de-AT", "de"},     {"zh-TW", "zh-TW"},
      {"zh-HK", "zh-TW"},   {"zh-mo", "zh-TW"},   {"zh-CN", "zh"},     {"zh-Hant", "zh-TW"},
      {"zh-Hant-HK", "zh-TW"}, {"zh-TW-x", "zh-TW"}, {"zh-Hans", "zh"}, {"ja-JP", "ja"},
      {"tr-TR", "tr"},      {"ru-RU", "ru"},      {"en-GB", "en"},     {"de-", "de"},
      {"zho", "en"},        {"deu-DE", "en"},     {"ЯЯ", "en"},
  };
  for (const auto& [locale, code] : cases) {
    EXPECT_EQ(tray_language_for_locale(locale), code) << locale.value_or("(none)");
  }
}

// Without a setting the desktop's locale decides; the settings store is this process's, and no test
// here writes a language into it.
TEST(TrayLanguageTest, FallsBackToTheDesktopLocale) {
  ::vevodaz::testing::TempHome home;
  // `tray_language_for_locale` gives English for names with an underscore, so "de" here shows that
  // `platform::preferred_locale` has already turned "de_AT.UTF-8" into a hyphenated form.
  home.set_env("LANGUAGE", "de_AT.UTF-8");
  EXPECT_EQ(tray_language(), "de");
  // `current` reads the locale by itself and must agree with `tray_language`; the next change of
  // the variable then shows that no answer is kept.
  EXPECT_EQ(TrayTexts::current().quit, "Vevodaz beenden");
  home.set_env("LANGUAGE", "zh_TW");
  EXPECT_EQ(tray_language(), "zh-TW");
  // These three variables take precedence over `LANG` in the usual POSIX and gettext order, so
  // they have to go before `LANG` can decide. "C.UTF-8" names no language, which leads to "zh" and
  // not to the English used for a language that isn't carried.
  home.unset_env("LANGUAGE");
  home.unset_env("LC_ALL");
  home.unset_env("LC_MESSAGES");
  home.set_env("LANG", "C.UTF-8");
  EXPECT_EQ(tray_language(), "zh");
}

TEST(TrayTextHelpersTest, FillReplacesEveryOccurrenceInPairOrder) {
  const TrayTexts en = TrayTexts::for_language("en");
  // "{app}" occurs twice in this text, so a fill that stopped at the first match would fail.
  EXPECT_EQ(fill(en.switched_restart, {{"app", "Codex"}, {"name", "Relay"}}),
            "Codex switched to Relay. Restart Codex to apply");
  // A value holding a later pair's placeholder is filled by that pair; unknown keys change nothing,
  // and placeholders nobody fills stay.
  EXPECT_EQ(fill("{a} and {b}", {{"a", "<{b}>"}, {"b", "B"}, {"c", "C"}}), "<B> and B");
  // The reverse order: "{later}" is searched before the value of "a" brings in a second one, so
  // that second one stays as written.
  EXPECT_EQ(fill("{a} {later}", {{"later", "x"}, {"a", "{later}"}}), "{later} x");
  // With no pairs the text comes back unchanged, its placeholder included.
  EXPECT_EQ(fill(en.restart_to_update, {}), "Restart to update to v{version}");
}

TEST(TrayTextHelpersTest, FillLabelSpacesOnlyAfterAsciiLetterOrDigit) {
  const TrayTexts zh = TrayTexts::for_language("zh");
  const TrayTexts en = TrayTexts::for_language("en");
  struct Case {
    std::string_view text;
    std::string_view label;
    std::string_view expected;
  };
  // The space depends on the last byte of the label alone: "30" and "Pro" get one, while "Pro)"
  // does not, since a bracket is ASCII but no letter or digit. An empty label must leave no blank
  // at the start of the line.
  const std::vector<Case> cases = {
      {zh.quota_left, "Pro", "Pro 剩余 40%"},
      {zh.quota_left, zh.tier_five_hour, "5 小时剩余 40%"},
      {zh.quota_left, "", "剩余 40%"},
      {zh.quota_left, "30", "30 剩余 40%"},
      {zh.quota_left, "Pro)", "Pro)剩余 40%"},
      {en.quota_left, "Weekly", "Weekly 40% left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_label(c.text, c.label, FillPair{"value", "40"}), c.expected) << c.label;
  }
  // Without the extra pair only the two label placeholders are filled.
  EXPECT_EQ(fill_label(zh.quota_used_up, "Flash"), "Flash 已用完");
}

TEST(TrayTextHelpersTest, TruncateCharsCountsCharactersAfterTrimming) {
  const std::string forty(40, 'n');
  const std::string thirty_two(32, 'n');
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // Trimming comes before counting: 32 letters between two blanks are 34 characters, yet they come
  // back whole. The ideographic and no-break spaces are trimmed as well. The ellipsis counts
  // towards the limit, so 40 letters become 31 plus "…", and a limit of 1 leaves the ellipsis
  // alone. The cut goes by characters: three ideographs of three bytes each survive a limit of 4.
  const std::vector<Case> cases = {
      {"  Relay \t", 32, "Relay"},
      {"\u3000Relay\u00a0", 32, "Relay"},
      {forty, 32, std::string(31, 'n') + "…"},
      {thirty_two, 32, thirty_two},
      {" " + thirty_two + " ", 32, thirty_two},
      {"密钥密钥密钥", 4, "密钥密…"},
      {"ab", 1, "…"},
      {"", 24, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.expected) << c.text;
}

TEST(TrayTextHelpersTest, DisplayNamesInToolOrder) {
  // Samples from the start to the end of the name array; a name inserted or dropped in between
  // would shift the later ones and fail here.
  EXPECT_EQ(app_display_name(AppType::Claude), "Claude Code");
  EXPECT_EQ(app_display_name(AppType::Mcode), "MiniMax Code");
  EXPECT_EQ(app_display_name(AppType::Dsh), "DeepSeek Harness");
  EXPECT_EQ(app_display_name(AppType::Agy), "Antigravity");
  EXPECT_EQ(app_display_name(AppType::Copilot), "Copilot CLI");
  EXPECT_EQ(app_display_name(AppType::WorkBuddy), "WorkBuddy");
}

}  // namespace
}  // namespace vevodaz::tray
