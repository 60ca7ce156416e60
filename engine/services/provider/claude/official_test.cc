/*
 * Tests that putting a Claude card into use also moves the signed-in Claude Code login to the
 * account bound to that card, and that the login is taken back when the settings write fails.
 * FakeAccounts stands in for the store of logins and records calls in order, while the settings
 * file, database and journal are handled by the engine's own code. Control runs through
 * with_login_switch: sync the account's directory, switch the login, write settings.json, then
 * confirm. A failed switch, or a failed undo, ends without the confirm. The last tests cover
 * CLAUDE_CONFIG_DIR values that point into the engine's account directories and their removal from
 * settings.json.
 */
#include "engine/services/provider/claude/official.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/live/project/claude.h"
#include "engine/mode/state.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::claude_official {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using claude_account::LoginOwner;
using claude_account::SwitchContext;
using claude_account::SwitchOutcome;

// The form of the id matters: the ownership test accepts a path with this id and refuses the same
// digits with the first ABCDEF in capitals.
constexpr std::string_view kTarget = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";
// Chinese for "the account bound to the card is not on this computer, not switching the login".
constexpr std::string_view kMissingWarning = "[ClaudeAccount] 卡片绑定的账号不在这台电脑上，不切换登录";
constexpr std::string_view kLogTarget = "services::provider::claude_official";

// value() throws on text that does not parse, so a mistyped literal stops the test here instead of
// being compared as some other value.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// The error the fake returns from a failing switch or vacate. Tests compare its key to tell a
// login failure from a failure of the settings write.
AppError lock_busy() {
  return AppError::localized("claude.snapshot.lock_busy", "Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换",
                             "Claude Code is using its sign-in right now (refreshing or signing in). Try switching "
                             "again in a moment.");
}

// The store of logins as the switch sees it: which accounts are here, who is signed in, and every
// call made, in order ("switch:<id>", "vacate:<id>", "sync:<id>", "confirm").
class FakeAccounts final : public ClaudeAccounts {
 public:
  // The transparent comparator lets find() take a string_view directly; at() still needs a
  // std::string, hence the conversions at its callers.
  std::map<std::string, fs::path, std::less<>> stored;  // account -> its directory
  std::optional<std::string> signed_in;                   // the default login's owner, if stored
  bool signed_in_unknown = false;  // a login is signed in that belongs to no stored account
  // Counts forward and backward switches together, so with one card written, 1 fails the switch to
  // its account and 2 fails the switch back.
  int fail_switch_call = 0;        // this call of switch_to (1-based) fails; 0: none does
  bool fail_vacate = false;
  std::vector<std::string> calls;
  std::vector<SwitchContext> contexts;

  void add(std::string_view id) {
    stored[std::string(id)] = claude_account::layout::config_dir(config::get_app_config_dir(), id);
  }

  // nullopt means the account is not on this computer, which makes the caller skip both sync and
  // switch.
  std::optional<fs::path> config_dir_on_disk(const fs::path& app_config_dir, std::string_view account) const override {
    EXPECT_EQ(app_config_dir, config::get_app_config_dir());
    auto it = stored.find(account);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  }
  // The directory ends in <id>/config, so the parent's name is the account id:
  // ".../claude-accounts/0123.../config" is recorded as "sync:0123...".
  void sync_shared(const fs::path& dir) override { calls.push_back("sync:" + dir.parent_path().filename().string()); }
  Result<SwitchOutcome> switch_to(const SwitchContext& context, std::string_view account,
                                  const fs::path& dir) override {
    // Recorded before any outcome is decided, so failed and no-op switches show up in calls as
    // well.
    calls.push_back(fmt::format("switch:{}", account));
    contexts.push_back(context);
    EXPECT_EQ(dir, stored.at(std::string(account)));
    // The count goes up on successful calls too, and a failure returns before signed_in changes,
    // as if the old login had stayed in place.
    if (++switch_calls_ == fail_switch_call) return std::unexpected(lock_busy());
    // An empty signed_in never equals an account, so this branch is taken only when that very
    // account is active. The unchanged outcome gives the caller nothing to undo.
    if (signed_in == account) return SwitchOutcome::unchanged();
    // Stays empty when no stored account was signed in; the caller then gets a Vacate as its way
    // back instead of a SwitchBack.
    std::optional<LoginOwner> previous;
    // at() throws for an owner that was not added, so a test that presets signed_in must add that
    // account first.
    if (signed_in) previous = LoginOwner{*signed_in, stored.at(*signed_in)};
    signed_in = std::string(account);
    signed_in_unknown = false;
    return SwitchOutcome::from(std::move(previous));
  }
  Result<void> vacate(const SwitchContext& context, std::string_view account, const fs::path& dir) override {
    calls.push_back(fmt::format("vacate:{}", account));
    contexts.push_back(context);
    EXPECT_EQ(dir, stored.at(std::string(account)));
    // Like a failed switch, a failed vacate leaves signed_in alone, so the new login remains.
    if (fail_vacate) return std::unexpected(lock_busy());
    signed_in.reset();
    return {};
  }
  void confirm(const fs::path& app_config_dir) override {
    EXPECT_EQ(app_config_dir, config::get_app_config_dir());
    calls.push_back("confirm");
  }

 private:
  int switch_calls_ = 0;
};

Provider official_card(std::string id, std::optional<std::string_view> account) {
  Provider p;
  p.id = std::move(id);
  p.name = "Claude Official";
  p.category = "official";
  p.settings_config = parse(R"({"env":{}})");
  // Without an account the card has no meta at all, not an empty one; the binding test fills in
  // its own meta afterwards.
  if (account) {
    p.meta.emplace();
    p.meta->auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "claude_official", std::string(*account)};
  }
  return p;
}

// Has no category and no binding, so writing it involves no account. Its environment values are
// what a switch to the official card has to clear.
Provider relay_card(std::string id) {
  Provider p;
  p.id = std::move(id);
  p.name = "Relay";
  p.settings_config = parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"t"}})");
  return p;
}

// Holds the state a switch touches: a saved relay card, a saved official card bound to kTarget,
// and a fake store that knows kTarget and kOther with nobody signed in.
class ClaudeOfficialTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    claude_direct::use_manual_time_for_testing();
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // Starts with no current provider, so a test can prove a failed write by finding it still
    // empty afterwards.
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::nullopt).has_value());
    // Both cards must be rows in the database already: the injected commit failure is a trigger on
    // updates of providers and needs a row to update.
    for (const auto* p : {&relay_, &card_}) ASSERT_TRUE(db_->save_provider(AppType::Claude, *p).has_value());
    accounts_.add(kTarget);
    accounts_.add(kOther);
  }
  void TearDown() override {
    // The settings record outlives the test, and an override left in it would turn login switching
    // off for the tests that follow.
    set_override(std::nullopt);
    // Finishes the blanked keys a write left behind, so none are still waiting when the next test
    // in this process starts.
    EXPECT_TRUE(claude_direct::settle_claude_tombstones().has_value());
  }

  // The Claude directory override in the process-wide settings record (not saved to disk).
  static void set_override(std::optional<std::string> dir) {
    settings::SettingsStore::global().write()->claude_config_dir = std::move(dir);
  }

  fs::path settings_path() const { return home_.path() / ".claude" / "settings.json"; }
  std::optional<std::string> settings_bytes() const { return ::vevodaz::testing::read_file(settings_path()); }

  // Writes the relay's settings as the card `p`, switching to it.
  Result<mode::operation::OperationReport> write(const Provider& p) {
    // The patch describes the step from the relay's settings to the card's, whether or not the
    // test has put the relay's settings on disk.
    auto patch = live::project::claude::direct_patch(live::project::ClaudeProjection::of(relay_.settings_config),
                                                     live::project::ClaudeProjection::of(p.settings_config));
    // Adds the removal of an engine-owned CLAUDE_CONFIG_DIR to the patch before it is handed over.
    strip_from_patch(patch);
    return with_login_switch(&p, *db_, p.id, std::move(patch), accounts_);
  }

  std::shared_ptr<database::Database> db_;
  FakeAccounts accounts_;
  Provider relay_ = relay_card("relay");
  Provider card_ = official_card("official", kTarget);
};

// A card is bound when five things hold together: category exactly "official", a binding in meta,
// source "managed_account", provider "claude_official" and a non-empty account id. Apart from the
// first, the rows break one of these at a time, so a dropped check shows up as a named case.
TEST_F(ClaudeOfficialTest, BindingNeedsEveryPartOfTheManagedClaudeAccount) {
  const struct {
    const char* name;
    std::optional<std::string> category;
    const char* meta;  // nullptr: no meta
    std::optional<std::string> account;
  } cases[] = {
      {"bound", "official", R"({"authBinding":{"source":"managed_account","authProvider":"claude_official",
          "accountId":"acc-1"}})", "acc-1"},
      {"no meta", "official", nullptr, std::nullopt},
      {"meta without binding", "official", R"({})", std::nullopt},
      {"own credentials", "official", R"({"authBinding":{"source":"provider_config","authProvider":"claude_official",
          "accountId":"acc-1"}})", std::nullopt},
      {"another sign-in", "official", R"({"authBinding":{"source":"managed_account","authProvider":"codex_oauth",
          "accountId":"acc-1"}})", std::nullopt},
      {"no sign-in named", "official", R"({"authBinding":{"source":"managed_account","accountId":"acc-1"}})",
       std::nullopt},
      {"empty account", "official", R"({"authBinding":{"source":"managed_account","authProvider":"claude_official",
          "accountId":""}})", std::nullopt},
      {"no account", "official", R"({"authBinding":{"source":"managed_account","authProvider":"claude_official"}})",
       std::nullopt},
      {"not official", "third_party", R"({"authBinding":{"source":"managed_account",
          "authProvider":"claude_official","accountId":"acc-1"}})", std::nullopt},
      {"category differs in case", "Official", R"({"authBinding":{"source":"managed_account",
          "authProvider":"claude_official","accountId":"acc-1"}})", std::nullopt},
      {"no category", std::nullopt, R"({"authBinding":{"source":"managed_account",
          "authProvider":"claude_official","accountId":"acc-1"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    Provider p = official_card("p", std::nullopt);
    p.category = c.category;
    if (c.meta) {
      // Read through the JSON reader rather than built in code, so the spelling of the stored
      // fields and enum values is tested too.
      auto meta = formats::json::read_text<ProviderMeta>(c.meta);
      ASSERT_TRUE(meta.has_value()) << c.name;
      p.meta = *meta;
    }
    EXPECT_EQ(bound_account(p), c.account) << c.name;
    // An unbound card never reaches the store.
    if (!c.account) {
      FakeAccounts accounts;
      // An unbound card is a success with no way back, not an error; an error would block the
      // settings write.
      auto previous = switch_login(p, accounts);
      ASSERT_TRUE(previous.has_value()) << c.name;
      EXPECT_FALSE(previous->has_value()) << c.name;
      EXPECT_TRUE(accounts.calls.empty()) << c.name;
    }
  }
}

TEST_F(ClaudeOfficialTest, SwitchReturnsTheWayBack) {
  // Nobody stored was signed in: the way back moves the new login out again.
  auto first = switch_login(card_, accounts_);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Vacate names the account just signed in, since that is the login to move out. SwitchBack
  // further down names the earlier account instead.
  EXPECT_EQ(*first, (PreviousLogin{PreviousLogin::Kind::Vacate, std::string(kTarget), accounts_.stored.at(std::string(kTarget))}));
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget)}));

  // Another stored account was signed in: the way back is that account.
  const Provider other = official_card("other", kOther);
  auto second = switch_login(other, accounts_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (PreviousLogin{PreviousLogin::Kind::SwitchBack, std::string(kTarget),
                                    accounts_.stored.at(std::string(kTarget))}));

  // Already signed in: nothing to go back to.
  auto third = switch_login(other, accounts_);
  ASSERT_TRUE(third.has_value());
  // The fake still saw a sync and a switch for this third call; just the way back is empty,
  // because kOther was already active.
  EXPECT_FALSE(third->has_value());

  // The context names this home, its engine directory and a credential store.
  for (const auto& context : accounts_.contexts) {
    EXPECT_EQ(context.engine_dir, home_.path() / ".vantrel" / "vevodaz");
    EXPECT_EQ(context.slot, claude_account::snapshot::Slot::Default(home_.path()));
    EXPECT_NE(context.store, nullptr);
  }
}

// Even "~/.claude", which spells the default directory, counts as an override: what matters is
// that one is set, not where it leads.
TEST_F(ClaudeOfficialTest, AnyClaudeDirectoryOverrideDisablesTheSwitch) {
  for (std::string dir : {"~/.claude", "/elsewhere/claude", "relative"}) {
    set_override(dir);
    auto previous = switch_login(card_, accounts_);
    ASSERT_TRUE(previous.has_value());
    EXPECT_FALSE(previous->has_value()) << dir;
  }
  // The call list is shared by the three rounds, so one check after the loop covers them all.
  EXPECT_TRUE(accounts_.calls.empty());
  EXPECT_FALSE(accounts_.signed_in);
}

TEST_F(ClaudeOfficialTest, SwitchAndWriteThenConfirm) {
  auto report = write(card_);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  // The order is the point: the account's directory is synced before its login goes live, and
  // confirm comes last, after the settings are written.
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget),
                                                       "confirm"}));
  EXPECT_EQ(accounts_.signed_in, std::string(kTarget));
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "official");
  EXPECT_TRUE(settings_bytes().has_value());
}

// A card whose account is not here can still be used: the settings are written, the current
// provider changes, and the login that was active stays. Confirm is called even though nothing was
// switched.
TEST_F(ClaudeOfficialTest, AccountMissingHereWritesWithoutSwitchingAndWarns) {
  ::vevodaz::testing::LogCapture logs;
  accounts_.signed_in = std::string(kOther);
  // A well-formed id that was never added to the fake, so the lookup returns nullopt.
  const Provider gone = official_card("official", "11111111111111111111111111111111");
  auto report = write(gone);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn, kMissingWarning), 1);
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{"confirm"}));
  EXPECT_EQ(accounts_.signed_in, std::string(kOther));
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "official");
}

TEST_F(ClaudeOfficialTest, FailedSwitchWritesNothing) {
  // Gives the file known bytes, with spacing and a final newline that a rewrite could change, so
  // the comparison below detects any write at all.
  home_.write(".claude/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://relay.example\"}}\n");
  accounts_.fail_switch_call = 1;
  auto report = write(card_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().key(), "claude.snapshot.lock_busy");
  EXPECT_EQ(settings_bytes(), "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://relay.example\"}}\n");
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), std::nullopt);
  // Nothing switched, so there is nothing to confirm or undo.
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget)}));
}

// A settings.json that does not parse fails the write before anything is staged or journalled.
constexpr std::string_view kBroken = "{\"env\": ";

// The undo must fit what was there before. With kOther signed in, the switch to kTarget returns
// kOther as previous, the write fails on the broken file, and switch_to(kOther) restores it. With
// nobody signed in there is no account to return to, so kTarget is vacated and signed_in is empty
// again.
TEST_F(ClaudeOfficialTest, FailedWriteTakesTheLoginBack) {
  const struct {
    const char* name;
    std::optional<std::string> signed_in;
    std::vector<std::string> undo;
  } cases[] = {
      {"nobody stored was signed in", std::nullopt, {fmt::format("vacate:{}", kTarget)}},
      {"another account was", std::string(kOther), {fmt::format("switch:{}", kOther)}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the call list and the count of switches from carrying over.
    FakeAccounts accounts;
    accounts.add(kTarget);
    accounts.add(kOther);
    accounts.signed_in = c.signed_in;
    home_.write(".claude/settings.json", kBroken);
    auto patch = live::project::claude::direct_patch(std::nullopt, live::project::ClaudeProjection::of(card_.settings_config));
    auto report = with_login_switch(&card_, *db_, card_.id, std::move(patch), accounts);
    ASSERT_FALSE(report.has_value()) << c.name;
    std::vector<std::string> expected = {fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget)};
    // The way back makes no second sync; confirm follows because the undo succeeded and the login
    // is settled.
    expected.insert(expected.end(), c.undo.begin(), c.undo.end());
    expected.push_back("confirm");
    EXPECT_EQ(accounts.calls, expected) << c.name;
    EXPECT_EQ(accounts.signed_in, c.signed_in) << c.name;
    EXPECT_EQ(settings_bytes(), std::string(kBroken)) << c.name;
  }
}

// The switch was a no-op, so there is no way back to take. Vacating here would sign the user out
// of an account that was active before the card was touched.
TEST_F(ClaudeOfficialTest, FailedWriteWithTheAccountAlreadyActiveLeavesTheLogin) {
  accounts_.signed_in = std::string(kTarget);
  home_.write(".claude/settings.json", kBroken);
  auto report = write(card_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget),
                                                       "confirm"}));
  EXPECT_EQ(accounts_.signed_in, std::string(kTarget));
}

TEST_F(ClaudeOfficialTest, FailedRestoreIsLoggedAndLeftUnconfirmed) {
  ::vevodaz::testing::LogCapture logs;
  accounts_.signed_in = std::string(kOther);
  // Call 1 is the switch to kTarget and must succeed, or there would be nothing to restore.
  accounts_.fail_switch_call = 2;  // the switch back
  home_.write(".claude/settings.json", kBroken);
  auto report = write(card_);
  ASSERT_FALSE(report.has_value());
  // The caller sees the write's error, not the restore's.
  EXPECT_NE(report.error().key(), "claude.snapshot.lock_busy");
  // No confirm at the end: the login is still on kTarget while the settings are the old ones, so
  // the switch must not be marked as settled.
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget),
                                                       fmt::format("switch:{}", kOther)}));
  // The message says that switching back to the earlier login failed as well and will be tried
  // again at startup; the cause is appended to it.
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn,
                       "[ClaudeAccount] 切换失败后换回原来的登录也失败，启动时再试: " + lock_busy().to_string()),
            1);

  FakeAccounts vacating;
  vacating.add(kTarget);
  vacating.fail_vacate = true;
  // Calls settle directly to reach the other kind of undo. With false for the write, it tries the
  // vacate, and the failure again keeps confirm from being called.
  settle(PreviousLogin{PreviousLogin::Kind::Vacate, std::string(kTarget), vacating.stored.at(std::string(kTarget))},
         false, vacating);
  EXPECT_EQ(vacating.calls, (std::vector<std::string>{fmt::format("vacate:{}", kTarget)}));
}

// Once the journal is published, recovery will complete the new settings. Restoring kOther then
// would pair the new card's settings with the old card's login, so the switch is kept and
// confirmed although the caller gets an error.
TEST_F(ClaudeOfficialTest, FailedWriteThatRecoveryWillFinishKeepsTheNewLogin) {
  ::vevodaz::testing::LogCapture logs;
  accounts_.signed_in = std::string(kOther);
  // The commit after the rename fails: the journal keeps the published write for recovery.
  {
    // The inner scope gives the connection back before write() needs the same database.
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(
        "CREATE TEMP TRIGGER fail_update BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  auto report = write(card_);
  ASSERT_FALSE(report.has_value());
  auto pending = mode::state::pending(mode::state::engine_dir(), "claude");
  // Two levels to check: the outer one says the journal could be read, the inner one that it holds
  // a pending write.
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_TRUE((*pending)->published);
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("sync:{}", kTarget), fmt::format("switch:{}", kTarget),
                                                       "confirm"}));
  EXPECT_EQ(accounts_.signed_in, std::string(kTarget));
  // Chinese for "the settings write will be rolled forward to completion, the login stays on the
  // account switched to".
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::info, "[ClaudeAccount] 配置写入会前滚补完，登录保持切换后的账号"), 1);
}

// The published flag alone decides here. With false the login is switched back, one call; with
// true the store is not touched, and restore_login still returns true because keeping the login is
// the right result.
TEST_F(ClaudeOfficialTest, RestoreGoesAheadUnlessTheJournalIsPublished) {
  const PreviousLogin back{PreviousLogin::Kind::SwitchBack, std::string(kOther), accounts_.stored.at(std::string(kOther))};
  const auto dir = mode::state::engine_dir();
  mode::Pending record;
  record.op = "switch";
  for (bool published : {false, true}) {
    record.published = published;
    ASSERT_TRUE(mode::state::set_pending(dir, "claude", record).has_value());
    accounts_.calls.clear();
    EXPECT_TRUE(restore_login(back, accounts_));
    EXPECT_EQ(accounts_.calls.size(), published ? 0u : 1u) << published;
  }
  // A journal that cannot be read does not hold the login back.
  fs::remove(dir / "live-state.json");
  fs::create_directory(dir / "live-state.json");
  // Makes sure the setup gives a read error and not an empty journal, which would test a different
  // case.
  ASSERT_FALSE(mode::state::pending(dir, "claude").has_value());
  accounts_.calls.clear();
  // kOther is active since the first round above, so the fake reports no change; the recorded call
  // shows that the restore was attempted.
  EXPECT_TRUE(restore_login(back, accounts_));
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{fmt::format("switch:{}", kOther)}));
}

// With no provider there is no binding to look up, so the patch is written without a sync or
// switch, and the current provider stays unset.
TEST_F(ClaudeOfficialTest, ApplyWithoutProviderOnlyConfirms) {
  auto patch = live::project::claude::direct_patch(std::nullopt, live::project::ClaudeProjection::of(relay_.settings_config));
  auto report = with_login_switch(nullptr, *db_, std::nullopt, std::move(patch), accounts_);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(accounts_.calls, (std::vector<std::string>{"confirm"}));
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), std::nullopt);
}

// Ownership is decided from the value alone: a string of the form
// <engine>/claude-accounts/<id>/config. Surrounding white space and a trailing slash are
// tolerated; the account's parent directory, anything below config, a malformed id and values that
// are not strings are refused, so a user's own directory is not taken for the engine's.
TEST_F(ClaudeOfficialTest, OwnedByVevodazNamesOnlyAccountConfigDirectories) {
  const std::string engine = config::get_app_config_dir().string();
  const std::string dir = engine + "/claude-accounts/" + std::string(kTarget) + "/config";
  const struct {
    json::value value;
    bool owned;
  } cases[] = {
      {json::value(dir), true},
      {json::value("  " + dir + "\n"), true},
      {json::value(dir + "/"), true},
      {json::value(engine + "/claude-accounts/" + std::string(kTarget)), false},
      {json::value(dir + "/projects"), false},
      {json::value(engine + "/claude-accounts/not-an-id/config"), false},
      {json::value(engine + "/claude-accounts/0123456789ABCDEF0123456789abcdef/config"), false},
      {json::value((home_.path() / ".claude").string()), false},
      {json::value(42), false},
      {json::value(nullptr), false},
      {parse(R"({"dir":")" + dir + R"("})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(owned_by_vevodaz(c.value), c.owned) << json::serialize(c.value);
}

// strip_from_patch sees only the patch, so the directory in the file can be judged no earlier than
// apply_to. In the last case the file and the patch hold the same engine directory, and the value
// the patch sets must survive the removal.
TEST_F(ClaudeOfficialTest, StripRemovesOnlyTheStoresConfigDir) {
  const std::string dir = (config::get_app_config_dir() / "claude-accounts" / kTarget / "config").string();
  const struct {
    const char* name;
    std::string current;
    std::optional<std::string> sets;  // a CLAUDE_CONFIG_DIR the patch itself writes
    json::value expected;             // "env" afterwards; null: no CLAUDE_CONFIG_DIR
  } cases[] = {
      {"the store's directory goes", dir, std::nullopt, nullptr},
      {"with white space too", " " + dir + " ", std::nullopt, nullptr},
      {"the user's own directory stays", "/home/me/claude-work", std::nullopt, json::value("/home/me/claude-work")},
      {"the patch's own value wins", dir, dir, json::value(dir)},
  };
  for (const auto& c : cases) {
    live::JsonPatch patch;
    if (c.sets) patch.set.push_back({live::KeyPath{"env", "CLAUDE_CONFIG_DIR"}, json::value(*c.sets)});
    strip_from_patch(patch);
    // X is an unrelated key beside the stripped one; it must come through in each case.
    json::value root = json::object{{"env", json::object{{"CLAUDE_CONFIG_DIR", json::value(c.current)}, {"X", "1"}}}};
    ASSERT_TRUE(patch.apply_to(settings_path(), root).has_value()) << c.name;
    const auto& env = root.at("env").as_object();
    EXPECT_EQ(env.at("X"), json::value("1")) << c.name;
    if (c.expected.is_null()) {
      EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR")) << c.name;
    } else {
      EXPECT_EQ(env.at("CLAUDE_CONFIG_DIR"), c.expected) << c.name;
    }
  }
}

// Takes the same removal through a real provider write: switching to the relay has to drop the
// account directory, or Claude Code would go on using it. The user's MY_VAR stays and the relay's
// address is added.
TEST_F(ClaudeOfficialTest, ProviderWriteDropsAStaleAccountConfigDir) {
  const std::string dir = (config::get_app_config_dir() / "claude-accounts" / kTarget / "config").string();
  // The path is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  home_.write(".claude/settings.json", R"({"env": {"CLAUDE_CONFIG_DIR": ")" + dir + R"(", "MY_VAR": "mine"}})");
  auto report = claude_direct::write(*db_, nullptr, relay_, relay_.id);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  const json::value written = parse(settings_bytes().value());
  const auto& env = written.at("env").as_object();
  EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR"));
  EXPECT_EQ(env.at("MY_VAR"), json::value("mine"));
  EXPECT_EQ(env.at("ANTHROPIC_BASE_URL"), json::value("https://relay.example"));
}

}  // namespace
}  // namespace vevodaz::services::provider::claude_official
