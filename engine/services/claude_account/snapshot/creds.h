// services::claude_account::snapshot::creds: what the login switch needs to know of a login
// (`Secret`): whether it is usable, whose it is, which part of it is the account's, and writes
// that are proved by reading them back.
//
//   VZ_TRY(auto target, creds::read_login(store, Slot::Account(dir)));   // none: signed out
//   Secret next = creds::merge(current, *target);        // the slot's own members, target's account
//   VZ_TRY_VOID(creds::write_verified(store, slot, next, creds::Check::Verify));
//
// The account members (`kAccountKeys`) are the ones that belong to the signed-in account; every
// other member belongs to the slot that holds it. The functions keep no state and take no lock:
// the switch holds Claude Code's lock directories around them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/services/claude_account/identity.h"
#include "engine/services/claude_account/snapshot/store.h"

namespace vevodaz::services::claude_account::snapshot::creds {

// The members that belong to the signed-in account, in the order they are copied and fingerprinted.
inline constexpr std::array<std::string_view, 7> kAccountKeys = {
    "claudeAiOauth",
    "organizationUuid",
    "trustedDeviceToken",
    "enterpriseGateway",
    "designOauth",
    "trustedDeviceEnrolledAfterRefusalAtMs",
    "cloudSessionsOauth",
};

// The slot's login when it is usable: "claudeAiOauth"."refreshToken" a non-empty string and a
// numeric "refreshTokenExpiresAt" (if any) later than now. None otherwise. The store's errors.
[[nodiscard]] Result<std::optional<Secret>> read_login(CredentialStore& store, const Slot& slot,
                                                       const Clock& clock = Clock::system());

// Whether "claudeAiOauth"."refreshToken" is a non-empty string.
bool signed_in(const Secret& login);

// "claudeAiOauth"."refreshTokenExpiresAt" in milliseconds since the epoch when it is a number:
// taken as a signed 64-bit integer (larger values clamp, fractions truncate toward zero) and, below
// 100000000000, read as seconds and multiplied by 1000. None when absent or not a number.
std::optional<std::int64_t> expiry_millis(const Secret& login);

// Records the login's refresh-token expiry under `account_key` in a login-expiry map, or removes
// the key's entry when the login has none.
void note_expiry(std::map<std::string, std::int64_t>& login_expiry, const std::string& account_key,
                 const Secret& login);

// The login's top-level "organizationUuid" when it is a string (untrimmed, possibly empty).
std::optional<std::string> credential_org(const Secret& login);

// What a verified write proves, and the error it fails with.
enum class Check {
  Park,    // "claude.snapshot.park_failed": the previous default login saved into its owner's slot
  Backup,  // "claude.snapshot.backup_failed": an account slot's earlier login kept aside
  Verify,  // "claude.snapshot.verify_failed": the target login written into the default slot
};

// Writes the login (once `gate` lets the store replace the slot's), reads the slot back and
// compares fingerprints; nothing or another login read back fails with the check's localized
// error. Store and gate errors pass through unchanged.
[[nodiscard]] Result<void> write_verified(CredentialStore& store, const Slot& slot, const Secret& login, Check check,
                                          const WriteGate& gate = {});
// The read-back half of `write_verified`: the slot's login must be `login`, else the check's error.
[[nodiscard]] Result<void> read_back(CredentialStore& store, const Slot& slot, const Secret& login, Check check);

// The members not in `kAccountKeys`, in the login's order; none when no member remains.
std::optional<Secret> without_account_keys(const Secret& login);

// Leaves only the non-account members in the slot (writes them), or deletes the slot's login when
// there are none, through `gate`. Nothing is read back.
[[nodiscard]] Result<void> strip_account_keys(CredentialStore& store, const Slot& slot, const Secret& login,
                                              const WriteGate& gate = {});

// Fingerprint of the account members alone, taken in `kAccountKeys` order whatever their order in
// the login; a login without any gives the fingerprint of "{}".
std::string account_fingerprint(const Secret& login);

// The non-account members of `base` (when given), then the account members of `other` in
// `kAccountKeys` order. May be empty.
Secret merge(const std::optional<Secret>& base, const Secret& other);

// Whose login this is: none for no login or one that is not signed in; else the profile's identity,
// which must exist and agree with the login's "organizationUuid" where both have one. Otherwise
// the localized "claude.snapshot.owner_unknown".
[[nodiscard]] Result<std::optional<Identity>> owner_of(const std::optional<Secret>& login,
                                                       const std::optional<boost::json::value>& profile);

}  // namespace vevodaz::services::claude_account::snapshot::creds
