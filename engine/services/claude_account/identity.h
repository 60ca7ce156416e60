// services::claude_account::identity: which Claude account a profile (Claude Code's global config
// file) says it is signed in as.
//
//   if (auto who = identity::identity_from_profile(profile)) registry.at(who->key);
//
// The account key, "<accountUuid>:<organizationUuid>", names an account everywhere the engine
// keeps one: the switch journal, the login-expiry map, the account registry, the tray's labels and
// a provider card's account binding.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace vevodaz::services::claude_account {

struct Identity {
  std::string key;                       // accountUuid ":" organizationUuid (both trimmed; the
                                         // organisation part empty when the profile has none)
  std::optional<std::string> email;      // "emailAddress", trimmed, when not blank
  std::optional<std::string> org_name;   // "organizationName", trimmed, when not blank

  friend bool operator==(const Identity&, const Identity&) = default;
};

namespace identity {

// The identity of the profile's "oauthAccount"; none when the profile is not an object, has no
// "oauthAccount" object, or its "accountUuid" is not a string that is non-blank once trimmed.
std::optional<Identity> identity_from_profile(const boost::json::value& profile);

}  // namespace identity
}  // namespace vevodaz::services::claude_account
