#include "engine/services/claude_account/snapshot/creds.h"

#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/services/claude_account/identity.h"
#include "testing/manual_clock.h"

namespace vevodaz::services::claude_account::snapshot::creds {
namespace {

Secret login(std::string_view text) { return Secret::parse(text).value(); }
boost::json::value json(std::string_view text) { return formats::json::parse(text).value(); }

// Logins kept in memory per credentials file; a hook may change what a read returns.
class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<Secret>> read(const Slot& slot) override {
    if (on_read) return on_read(slot);
    auto it = logins.find(slot.credentials_file());
    if (it == logins.end()) return std::optional<Secret>();
    return std::optional<Secret>(it->second);
  }
  Result<void> write(const Slot& slot, const Secret& secret, const WriteGate& gate = {}) override {
    if (write_error) return std::unexpected(*write_error);
    VZ_TRY_VOID(ask(gate, slot.credentials_file()));
    logins[slot.credentials_file()] = secret;
    return {};
  }
  Result<void> remove(const Slot& slot, const WriteGate& gate = {}) override {
    VZ_TRY_VOID(ask(gate, slot.credentials_file()));
    logins.erase(slot.credentials_file());
    ++removals;
    return {};
  }

  std::map<std::filesystem::path, Secret> logins;
  std::function<Result<std::optional<Secret>>(const Slot&)> on_read;
  std::optional<AppError> write_error;
  int removals = 0;
};

const Slot kSlot = Slot::Account("/e/claude-accounts/a/config");

TEST(CredsTest, UsableLogins) {
  testing::ManualClock clock;  // 2024-01-01T00:00:00Z = 1704067200 s
  constexpr std::int64_t kNowMs = 1704067200000;
  const struct {
    std::string login;  // empty: the slot holds none
    bool usable;
  } cases[] = {
      {"", false},
      {R"({"claudeAiOauth":{"refreshToken":"r"}})", true},
      {R"({"claudeAiOauth":{"refreshToken":""}})", false},
      {R"({"claudeAiOauth":{"refreshToken":7}})", false},
      {R"({"claudeAiOauth":"r"})", false},
      {R"({"refreshToken":"r"})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","refreshTokenExpiresAt":1000}})", false},  // seconds, long past
      {fmt::format(R"({{"claudeAiOauth":{{"refreshToken":"r","refreshTokenExpiresAt":{}}}}})", kNowMs), false},
      {fmt::format(R"({{"claudeAiOauth":{{"refreshToken":"r","refreshTokenExpiresAt":{}}}}})", kNowMs + 1), true},
      {R"({"claudeAiOauth":{"refreshToken":"r","refreshTokenExpiresAt":1704067201}})", true},  // seconds
      {R"({"claudeAiOauth":{"refreshToken":"r","refreshTokenExpiresAt":1704067200.9}})", false},  // truncated
      {R"({"claudeAiOauth":{"refreshToken":"r","refreshTokenExpiresAt":"1000"}})", true},  // not a number
  };
  for (const auto& c : cases) {
    MemoryStore store;
    if (!c.login.empty()) store.logins[kSlot.credentials_file()] = login(c.login);
    auto read = read_login(store, kSlot, clock);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), c.usable) << c.login;
  }
  MemoryStore failing;
  failing.on_read = [](const Slot&) -> Result<std::optional<Secret>> { return std::unexpected(AppError::message("x")); };
  EXPECT_EQ(read_login(failing, kSlot, clock).error().to_string(), "x");
}

TEST(CredsTest, ExpiryInMilliseconds) {
  const struct {
    std::string value;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"99999999999", 99999999999000},
      {"100000000000", 100000000000},
      {"1704067200", 1704067200000},
      {"1704067200000", 1704067200000},  // the same instant in milliseconds
      {"1.9", 1000},                      // truncated toward zero, then seconds
      {"-1.9", -1000},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"-1e300", std::numeric_limits<std::int64_t>::min()},
      {"\"1000\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const Secret s = login(R"({"claudeAiOauth":{"refreshTokenExpiresAt":)" + c.value + "}}");
    EXPECT_EQ(expiry_millis(s), c.millis) << c.value;
  }
  std::map<std::string, std::int64_t> expiry{{"k:o", 5}, {"x:y", 6}};
  note_expiry(expiry, "k:o", login(R"({"claudeAiOauth":{"refreshTokenExpiresAt":2}})"));
  EXPECT_EQ(expiry, (std::map<std::string, std::int64_t>{{"k:o", 2000}, {"x:y", 6}}));
  note_expiry(expiry, "k:o", login(R"({"claudeAiOauth":{"refreshToken":"r","refreshTokenExpiresAt":"2"}})"));
  EXPECT_EQ(expiry, (std::map<std::string, std::int64_t>{{"x:y", 6}}));
}

TEST(CredsTest, AccountMembersAndTheRest) {
  // The base's own member, then the other's account members in their fixed order; its own y stays.
  const Secret base = login(R"({"x":1,"claudeAiOauth":{"a":1}})");
  const Secret other = login(R"({"organizationUuid":"o","claudeAiOauth":{"b":2},"y":3})");
  EXPECT_EQ(merge(base, other).to_bytes(), R"({"x":1,"claudeAiOauth":{"b":2},"organizationUuid":"o"})");
  EXPECT_EQ(merge(std::nullopt, other).to_bytes(), R"({"claudeAiOauth":{"b":2},"organizationUuid":"o"})");
  EXPECT_EQ(merge(base, login("{}")).to_bytes(), R"({"x":1})");

  EXPECT_EQ(account_fingerprint(login(R"({"organizationUuid":"o","z":1,"claudeAiOauth":{"b":2}})")),
            account_fingerprint(login(R"({"claudeAiOauth":{"b":2},"organizationUuid":"o"})")));
  EXPECT_EQ(account_fingerprint(login(R"({"z":1})")), login("{}").fingerprint());
  EXPECT_EQ(credential_org(other), "o");
  EXPECT_EQ(credential_org(login(R"({"organizationUuid":""})")), "");
  EXPECT_EQ(credential_org(login(R"({"organizationUuid":1})")), std::nullopt);

  MemoryStore store;
  const Slot slot = kSlot;
  ASSERT_TRUE(strip_account_keys(store, slot, other).has_value());
  EXPECT_EQ(store.logins.at(slot.credentials_file()).to_bytes(), R"({"y":3})");
  ASSERT_TRUE(strip_account_keys(store, slot, login(R"({"claudeAiOauth":{},"designOauth":1})")).has_value());
  EXPECT_FALSE(store.logins.contains(slot.credentials_file()));  // nothing left: deleted, not "{}"
  EXPECT_EQ(store.removals, 1);
}

TEST(CredsTest, VerifiedWrites) {
  const Secret s = login(R"({"claudeAiOauth":{"refreshToken":"r"}})");
  const struct {
    Check check;
    std::string key;
  } checks[] = {{Check::Park, "claude.snapshot.park_failed"},
                {Check::Backup, "claude.snapshot.backup_failed"},
                {Check::Verify, "claude.snapshot.verify_failed"}};
  for (const auto& c : checks) {
    MemoryStore store;
    ASSERT_TRUE(write_verified(store, kSlot, s, c.check).has_value());
    // Read back as something else, or as nothing.
    store.on_read = [](const Slot&) -> Result<std::optional<Secret>> { return std::optional<Secret>(login("{}")); };
    EXPECT_EQ(write_verified(store, kSlot, s, c.check).error().key(), c.key);
    store.on_read = [](const Slot&) -> Result<std::optional<Secret>> { return std::optional<Secret>(); };
    EXPECT_EQ(write_verified(store, kSlot, s, c.check).error().key(), c.key);
    store.write_error = AppError::message("disk");
    EXPECT_EQ(write_verified(store, kSlot, s, c.check).error().to_string(), "disk");
  }
}

TEST(CredsTest, Owners) {
  const std::string in = R"({"claudeAiOauth":{"refreshToken":"r"},"organizationUuid":"a"})";
  const std::string profile_a = R"({"oauthAccount":{"accountUuid":" u1 ","organizationUuid":"a"}})";
  const struct {
    std::string login;    // empty: none
    std::string profile;  // empty: none
    std::string expect;   // the owner's key, "none", or the error key
  } cases[] = {
      {"", profile_a, "none"},
      {R"({"claudeAiOauth":{}})", "", "none"},  // not signed in: nobody's, no error
      {in, profile_a, "u1:a"},
      {in, "", "claude.snapshot.owner_unknown"},
      {in, R"({"theme":"dark"})", "claude.snapshot.owner_unknown"},
      {in, R"({"oauthAccount":{"accountUuid":"u1","organizationUuid":"b"}})", "claude.snapshot.owner_unknown"},
      {in, R"({"oauthAccount":{"accountUuid":"u1"}})", "u1:"},  // only one side names an organisation
      {R"({"claudeAiOauth":{"refreshToken":"r"}})", profile_a, "u1:a"},
  };
  for (const auto& c : cases) {
    std::optional<Secret> l = c.login.empty() ? std::nullopt : std::optional<Secret>(login(c.login));
    std::optional<boost::json::value> p = c.profile.empty() ? std::nullopt : std::optional(json(c.profile));
    auto owner = owner_of(l, p);
    std::string got = !owner ? std::string(owner.error().key()) : *owner ? (*owner)->key : "none";
    EXPECT_EQ(got, c.expect) << c.login << " / " << c.profile;
  }
}

TEST(IdentityTest, FromProfiles) {
  const struct {
    std::string profile;
    std::optional<Identity> identity;
  } cases[] = {
      {R"({"oauthAccount":{"accountUuid":" u1 \t"}})", Identity{"u1:", std::nullopt, std::nullopt}},
      {R"({"oauthAccount":{"accountUuid":"u","organizationUuid":" o ","emailAddress":" e@x ","organizationName":"  "}})",
       Identity{"u:o", "e@x", std::nullopt}},
      {R"({"oauthAccount":{"accountUuid":"u","organizationUuid":5,"organizationName":"Org"}})",
       Identity{"u:", std::nullopt, "Org"}},
      {R"({"oauthAccount":{"accountUuid":"  "}})", std::nullopt},
      {R"({"oauthAccount":{"accountUuid":1}})", std::nullopt},
      {R"({"oauthAccount":"u"})", std::nullopt},
      {R"([{"oauthAccount":{"accountUuid":"u"}}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identity::identity_from_profile(json(c.profile)), c.identity) << c.profile;
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot::creds
