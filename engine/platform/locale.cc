/*
 * Picks the first environment variable that names a usable locale and rewrites its value as a
 * language tag. Both public functions share one search and differ only in the lookup they hand to
 * it: a given Environment or getenv.
 */
#include "engine/platform/locale.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace vevodaz::platform {
namespace {

// The order is the precedence: the search stops at the first variable that yields a locale.
constexpr std::array<std::string_view, 4> kLocaleVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// The locale a variable's value names, or none for a blank value or the C/POSIX locale.
std::optional<std::string> locale_of(std::string_view name, std::string_view value) {
  if (name == "LANGUAGE") value = value.substr(0, value.find(':'));
  // Cutting at whichever mark comes first drops both parts at once: "uz_UZ.UTF-8@cyrillic" becomes
  // "uz_UZ". Without a mark the whole value stays.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string locale(value);
  std::replace(locale.begin(), locale.end(), '_', '-');
  return locale;
}

template <typename Get>
std::optional<std::string> first_locale(Get&& get) {
  for (const std::string_view name : kLocaleVariables) {
    const std::optional<std::string> value = get(name);
    if (!value) continue;
    // A variable set to C or left blank does not settle the matter; the search moves on to the
    // next one.
    if (auto locale = locale_of(name, *value)) return locale;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> preferred_locale(const Environment& env) {
  return first_locale([&](std::string_view name) { return env.get(name); });
}

std::optional<std::string> preferred_locale() {
  return first_locale([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace vevodaz::platform
