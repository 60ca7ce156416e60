// The user's preferred locale as the desktop reports it, for choosing interface texts.
//
//   std::optional<std::string> name = platform::preferred_locale();   // "de-AT", "zh-TW", none
//
// On Linux it is the first of LANGUAGE (its first ":"-separated entry), LC_ALL, LC_MESSAGES and
// LANG that is set, not empty and, without its ".codeset" and "@modifier", not the C or POSIX
// locale; the name comes back without codeset and modifier and with "_" written as "-"
// ("zh_TW.UTF-8" -> "zh-TW", "sr_RS@latin" -> "sr-RS"). None when no variable names a locale.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/child_process.h"

namespace vevodaz::platform {

// From the given environment (tests).
std::optional<std::string> preferred_locale(const Environment& env);
// From this process's environment as it is now.
std::optional<std::string> preferred_locale();

}  // namespace vevodaz::platform
