// Rebuilding one provider's settings from the WorkBuddy model entries it owns. The engine writes
// each provider's models into WorkBuddy's model list as entries that repeat the provider's shared
// fields and carry the owner tag "vantrelProviderId"; reading them back undoes that.
//
//   // entries: the objects tagged with one provider id, in file order
//   boost::json::object settings = workbuddy_provider_settings(entries);
//   // {"vendor": ..., "url": ..., "apiKey": ..., "api": ..., "models": [reduced entries]}
#pragma once

#include <span>

#include <boost/json/object.hpp>

namespace vevodaz {

// The provider-level "vendor", "url", "apiKey" and "api" (each from the first entry that has the
// key), then "models": each entry without its owner tag, without a "name" equal to its own
// "vendor", and without every shared key whose value equals the provider-level one (JSON
// equality). A removed key's place is taken by the entry's last key.
boost::json::object workbuddy_provider_settings(std::span<const boost::json::object> entries);

}  // namespace vevodaz
