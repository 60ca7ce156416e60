// services::claude_account::snapshot::Accounts and Adopter: how the login switch reaches the
// account registry, as two interfaces so the switch is written (and tested) apart from the files.
// The registry's `DiskAccounts` (registry.h) implements both.
//
//   if (auto dir = accounts.dir_of(owner.key)) park_into(*dir);
//   else VZ_TRY(dir, adopter.adopt(owner, profile_account, held.gate()));   // a new stored account
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/core/error.h"
#include "engine/services/claude_account/identity.h"
#include "engine/services/claude_account/snapshot/write_gate.h"

namespace vevodaz::services::claude_account::snapshot {

class Accounts {
 public:
  virtual ~Accounts() = default;
  // The config directory of the stored account `key`, when it is stored and the directory exists.
  virtual std::optional<std::filesystem::path> dir_of(std::string_view key) const = 0;
};

class Adopter {
 public:
  virtual ~Adopter() = default;
  // Stores the default login's owner `identity` as a new account whose profile gets
  // `oauth_account` (JSON null when there is none) and returns its config directory. The account
  // is listed only once `gate` (asked about the registry file) lets it; a gate's error is returned.
  [[nodiscard]] virtual Result<std::filesystem::path> adopt(const Identity& identity,
                                                            const boost::json::value& oauth_account,
                                                            const WriteGate& gate = {}) = 0;
};

}  // namespace vevodaz::services::claude_account::snapshot
