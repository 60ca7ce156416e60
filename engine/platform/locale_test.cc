/*
 * Checks locale selection in two ways: a table of variable sets given as an Environment, and the
 * real process environment changed through a temporary home. The table covers precedence, trimming
 * and values that name no locale.
 */
#include "engine/platform/locale.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

struct LocaleCase {
  std::vector<std::pair<std::string, std::string>> vars;
  std::optional<std::string> locale;
};

TEST(PreferredLocaleTest, FirstVariableNamingALocaleWithoutCodesetOrModifier) {
  // Several rows list the variables in reverse precedence, so taking the first one listed would
  // fail: LANG=zh_TW before LC_MESSAGES=ja_JP.eucJP must give "ja-JP".
  const std::vector<LocaleCase> cases = {
      {{}, std::nullopt},
      {{{"LANG", "de_AT.UTF-8"}}, "de-AT"},
      {{{"LANG", "zh_TW"}, {"LC_MESSAGES", "ja_JP.eucJP"}}, "ja-JP"},
      {{{"LANG", "en_US"}, {"LC_MESSAGES", "ja_JP"}, {"LC_ALL", "ko_KR.UTF-8"}}, "ko-KR"},
      {{{"LANG", "en_US"}, {"LC_ALL", "ko_KR"}, {"LANGUAGE", "zh_TW:zh_CN:en"}}, "zh-TW"},
      // Only LANGUAGE's first entry counts; a blank one leaves LANGUAGE out.
      {{{"LANGUAGE", ":de"}, {"LANG", "ru_RU.KOI8-R"}}, "ru-RU"},
      {{{"LANGUAGE", ""}, {"LANG", "tr_TR"}}, "tr-TR"},
      // The C and POSIX locales, with or without a codeset, name no language.
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "de-DE"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "C.utf8"}}, std::nullopt},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "uz_UZ.UTF-8@cyrillic"}}, "uz-UZ"},
      {{{"LANG", "ko"}}, "ko"},
      {{{"LANG", ".UTF-8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env;
    // Collects the variables as text so that a failing row shows its input.
    std::string shown;
    for (const auto& [name, value] : c.vars) {
      env.set(name, value);
      shown += name + "=" + value + " ";
    }
    EXPECT_EQ(preferred_locale(env), c.locale) << shown;
  }
}

TEST(PreferredLocaleTest, ReadsThisProcesssEnvironment) {
  ::vevodaz::testing::TempHome home;
  // LANGUAGE and LC_ALL are looked at before the others, so values inherited from the machine
  // running the test would hide those set below.
  home.unset_env("LANGUAGE");
  home.unset_env("LC_ALL");
  home.set_env("LC_MESSAGES", "C");
  home.set_env("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(preferred_locale(), "pt-BR");
  // Only LC_MESSAGES=C is left of the four variables, and it names no locale.
  home.unset_env("LANG");
  EXPECT_EQ(preferred_locale(), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::platform
