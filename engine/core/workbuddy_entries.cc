/*
 * Works in two passes: the first settles the shared values, the second strips from a copy of each
 * entry whatever merely repeats them.
 */
#include "engine/core/workbuddy_entries.h"

#include <array>
#include <string_view>

#include <boost/json/array.hpp>

#include "engine/formats/json/helpers.h"

namespace vevodaz {

boost::json::object workbuddy_provider_settings(std::span<const boost::json::object> entries) {
  namespace fj = formats::json;
  constexpr std::array<std::string_view, 4> kShared = {"vendor", "url", "apiKey", "api"};
  boost::json::object settings;
  for (auto key : kShared) {
    for (const auto& entry : entries) {
      if (const auto* v = entry.if_contains(key)) {
        settings[key] = *v;
        // The first entry holding the key decides, even if later ones differ.
        break;
      }
    }
  }
  boost::json::array models;
  for (boost::json::object entry : entries) {
    fj::swap_erase(entry, "vantrelProviderId");
    const auto* name = entry.if_contains("name");
    const auto* vendor = entry.if_contains("vendor");
    // Must run before the loop below, which may erase the "vendor" this compares with.
    if (name && vendor && fj::equal(*name, *vendor)) fj::swap_erase(entry, "name");
    for (auto key : kShared) {
      const auto* mine = entry.if_contains(key);
      const auto* shared = settings.if_contains(key);
      // With "k1" shared, an entry holding "k2" keeps its own apiKey.
      if (mine && shared && fj::equal(*mine, *shared)) fj::swap_erase(entry, key);
    }
    models.push_back(std::move(entry));
  }
  settings["models"] = std::move(models);
  return settings;
}

}  // namespace vevodaz
