#include "engine/services/claude_account/snapshot/switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/mode/kill_child/run.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/snapshot/creds.h"
#include "engine/services/claude_account/snapshot/files.h"
#include "engine/services/claude_account/snapshot/switch_test_support.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace switch_test_support;
using ::vevodaz::testing::read_file;

constexpr std::string_view kLog = "services::claude_account";

class SwitchTest : public SwitchFixture {};

// Default A (not stored), stored B: B becomes the default login, A is adopted and parked, and the
// way back, the repeat and the vacate each leave the files the next step expects.
TEST_F(SwitchTest, ToStoredAccountBackAndVacate) {
  auto to_b = switch_::run(context_, kB, dir_b_);
  ASSERT_TRUE(to_b.has_value()) << to_b.error().to_string();
  ASSERT_TRUE(to_b->switched);
  ASSERT_TRUE(to_b->previous);
  EXPECT_EQ(to_b->previous->account, kA);
  const fs::path dir_a = to_b->previous->config_dir;
  EXPECT_EQ(registry_->dir_of(kA), dir_a);

  // Default slot: B's account members after the slot's own; default profile names B.
  EXPECT_EQ(read_file(default_creds()),
            R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})");
  const json::value profile = json_at(home_.path() / ".claude.json");
  EXPECT_EQ(profile.at("oauthAccount").at("accountUuid"), "ub");
  EXPECT_EQ(profile.at("oauthAccount").at("profileFetchedAt"), 1704067200000);
  EXPECT_EQ(profile.at("theme"), "dark");
  // A's account members parked in A's new account; B's own copy gone (nothing else was in it).
  EXPECT_EQ(read_file(dir_a / ".credentials.json"),
            R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})");
  EXPECT_EQ(json_at(dir_a / ".claude.json").at("oauthAccount").at("accountUuid"), "ua");
  EXPECT_FALSE(fs::exists(dir_b_ / ".credentials.json"));
  EXPECT_EQ(journal_step(), "done");
  confirm(engine_);
  EXPECT_EQ(read_file(engine_ / kStateFile), "{}");

  // Back to A: B is parked into its own directory again.
  auto to_a = switch_::run(context_, kA, dir_a);
  ASSERT_TRUE(to_a.has_value()) << to_a.error().to_string();
  EXPECT_EQ(*to_a, Outcome::from(LoginOwner{std::string(kB), dir_b_}));
  EXPECT_EQ(read_file(default_creds()),
            R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})");
  EXPECT_EQ(read_file(dir_b_ / ".credentials.json"), kLoginB);
  EXPECT_FALSE(fs::exists(dir_a / ".credentials.json"));
  confirm(engine_);

  // A again: nothing to do and nothing written.
  const auto before = tree();
  auto again = switch_::run(context_, kA, dir_a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Outcome::unchanged());
  EXPECT_EQ(tree(), before);

  // Vacate B: not the default login's account, nothing written. Vacate A: A back in its
  // directory, the default slot keeps only its own member, the profile names nobody.
  ASSERT_TRUE(switch_::vacate(context_, kB, dir_b_).has_value());
  EXPECT_EQ(tree(), before);
  auto vacated = switch_::vacate(context_, kA, dir_a);
  ASSERT_TRUE(vacated.has_value()) << vacated.error().to_string();
  EXPECT_EQ(read_file(default_creds()), R"({"slotOwn":1})");
  EXPECT_FALSE(json_at(home_.path() / ".claude.json").as_object().contains("oauthAccount"));
  EXPECT_EQ(read_file(dir_a / ".credentials.json"),
            R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})");
  // Nobody signed in now: vacate has nothing to do, a switch to B parks nothing.
  ASSERT_TRUE(switch_::vacate(context_, kA, dir_a).has_value());
  auto from_nobody = switch_::run(context_, kB, dir_b_);
  ASSERT_TRUE(from_nobody.has_value()) << from_nobody.error().to_string();
  EXPECT_EQ(*from_nobody, Outcome::from(std::nullopt));
}

// Each refusal before the journal is begun writes nothing at all.
TEST_F(SwitchTest, RefusalsWriteNothing) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string_view key;  // of the error
  } cases[] = {
      {"target signed out", [this] { fs::remove(dir_b_ / ".credentials.json"); },
       "claude.snapshot.target_signed_out"},
      {"target expired",
       [this] {
         write(dir_b_ / ".credentials.json", R"({"claudeAiOauth":{"refreshToken":"rt-b","refreshTokenExpiresAt":1}})");
       },
       "claude.snapshot.target_signed_out"},
      {"target profile missing", [this] { fs::remove(dir_b_ / ".claude.json"); },
       "claude.snapshot.target_profile_missing"},
      {"target profile names another account",
       [this] { write(dir_b_ / ".claude.json", R"({"oauthAccount":{"accountUuid":"uc","organizationUuid":"ob"}})"); },
       "claude.snapshot.target_mismatch"},
      {"default login of no known account",
       [this] { write(home_.path() / ".claude.json", R"({"theme":"dark"})"); },
       "claude.snapshot.owner_unknown"},
      {"Claude Code refreshing the default login",
       [this] { fs::create_directories(home_.path() / ".claude" / ".oauth_refresh.lock"); },
       "claude.snapshot.lock_busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    const auto before = tree();
    auto result = switch_::run(context_, kB, dir_b_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().key(), c.key);
    EXPECT_EQ(tree(), before);
  }
}

// The target's login only in its backup slot is used and then removed from there; a different
// signed-in login in the owner's slot is kept in the owner's backup slot, account members only.
TEST_F(SwitchTest, BackupSlots) {
  const fs::path dir_a = layout::config_dir(engine_, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(persist_store(engine_, {{std::string(kA), AccountData{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt,
                                                                    std::nullopt, std::nullopt, std::nullopt, 1}},
                                      {std::string(kB), AccountData{std::string(kIdB), std::nullopt, std::nullopt,
                                                                    std::nullopt, std::nullopt, 1}}})
                  .has_value());
  ASSERT_TRUE(create_private_dir(dir_a).has_value());
  write(dir_a / ".claude.json", kProfileA);
  write(dir_a / ".credentials.json", R"({"claudeAiOauth":{"refreshToken":"rt-a-old"},"organizationUuid":"oa","own":2})");
  fs::remove(dir_b_ / ".credentials.json");
  write(files::backup_dir(dir_b_) / ".credentials.json", kLoginB);
  ::vevodaz::testing::LogCapture logs;

  auto result = switch_::run(context_, kB, dir_b_);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, Outcome::from(LoginOwner{std::string(kA), dir_a}));
  EXPECT_EQ(read_file(default_creds()),
            R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})");
  EXPECT_FALSE(fs::exists(files::backup_dir(dir_b_) / ".credentials.json"));
  EXPECT_EQ(read_file(files::backup_dir(dir_a) / ".credentials.json"),
            R"({"claudeAiOauth":{"refreshToken":"rt-a-old"},"organizationUuid":"oa"})");
  EXPECT_EQ(read_file(dir_a / ".credentials.json"),
            R"({"own":2,"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})");
  EXPECT_EQ(logs.count(kLog, spdlog::level::warn, "[ClaudeAccount] 账号槽位里原有另一份登录，已留作备份"), 1);
}

// Cancels after the park: the journal is put back as it was, the parked copy stays, the default
// slot is untouched.
TEST_F(SwitchTest, CancelledAfterParkPutsTheJournalBack) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string_view key;
  } cases[] = {
      // Claude Code signs in anew between the first read and the write.
      {"changed",
       [this] {
         int reads = 0;
         store_->before_read = [this, reads](const Slot& slot) mutable {
           if (slot == context_.slot && ++reads == 2) write(default_creds(), R"({"claudeAiOauth":{"refreshToken":"new"}})");
         };
       },
       "claude.snapshot.changed"},
      // A keychain call that took half a minute: the budget is spent before the write.
      {"too slow",
       [this] {
         store_->before_read = [this](const Slot& slot) {
           if (slot == Slot::Account(dir_b_)) clock_.advance(std::chrono::milliseconds(30001));
         };
       },
       "claude.snapshot.too_slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A finished, unconfirmed switch before: put back exactly.
    Journal done{"ux:ox", "/x", std::nullopt, "fx", std::nullopt, std::nullopt, Step::Done};
    ASSERT_TRUE(save_state(engine_, State{done, {}}).has_value());
    c.arrange();
    const auto default_before = read_file(default_creds());
    auto result = switch_::run(context_, kB, dir_b_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().key(), c.key);
    EXPECT_EQ(load_state(engine_).journal, done);
    const auto dir_a = registry_->dir_of(kA);
    ASSERT_TRUE(dir_a);
    EXPECT_TRUE(fs::exists(*dir_a / ".credentials.json"));
    if (c.key != "claude.snapshot.changed") EXPECT_EQ(read_file(default_creds()), default_before);
  }
}

// A write of the default slot that fails leaves the journal at "parked"; the next switch's
// recovery finds the old login in place and forgets it (case C), then switches.
TEST_F(SwitchTest, FailedWriteIsSortedOutByTheNextSwitch) {
  store_->fail_write = context_.slot;
  auto failed = switch_::run(context_, kB, dir_b_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(journal_step(), "parked");
  EXPECT_EQ(read_file(default_creds()), kLoginA);
  store_->fail_write.reset();
  auto next = switch_::run(context_, kB, dir_b_);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(journal_step(), "done");
  EXPECT_EQ(json_at(home_.path() / ".claude.json").at("oauthAccount").at("accountUuid"), "ub");
}

// Recovery of a journal a stop left at "parked" or "committed", against what the default slot
// holds now.
TEST_F(SwitchTest, RecoveryCases) {
  const std::string fp_a = creds::account_fingerprint(login(kLoginA));
  const std::string fp_b = creds::account_fingerprint(login(kLoginB));
  constexpr std::string_view kRefreshedB = R"({"claudeAiOauth":{"accessToken":"at-b2","refreshToken":"rt-b2"},"organizationUuid":"ob"})";
  const struct {
    std::string name;
    Step step;
    bool before_a;                       // "beforeAccount"/"beforeOwner" are A's; else absent
    std::optional<std::string_view> now;  // the default slot's login now
    std::string_view default_profile;
    std::optional<std::string> after;     // journal step after; none: removed
    bool warned;                          // case E's warning
    bool names_b;                         // the default profile names B afterwards
  } cases[] = {
      {"A: parked, target in place", Step::Parked, true, kLoginB, kProfileA, "done", false, true},
      {"A: committed, target in place", Step::Committed, true, kLoginB, kProfileA, "done", false, true},
      {"B: committed, refreshed", Step::Committed, true, kRefreshedB, kProfileB, "done", false, true},
      {"B needs committed", Step::Parked, true, kRefreshedB, kProfileB, std::nullopt, true, true},
      {"C: the login from before", Step::Parked, true, kLoginA, kProfileA, std::nullopt, false, false},
      {"D: nobody before, nobody now", Step::Parked, false, std::nullopt, kProfileA, std::nullopt, false, false},
      {"E: somebody before, nobody now", Step::Parked, true, std::nullopt, kProfileA, std::nullopt, true, false},
      {"E: a third login", Step::Committed, true, R"({"claudeAiOauth":{"refreshToken":"x"},"organizationUuid":"oz"})",
       kProfileA, std::nullopt, true, false},
      {"done is left for confirm", Step::Done, true, kLoginA, kProfileA, "done", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ::vevodaz::testing::LogCapture logs;
    if (c.now) {
      write(default_creds(), *c.now);
    } else {
      fs::remove(default_creds());
    }
    write(home_.path() / ".claude.json", c.default_profile);
    Journal journal{std::string(kB), dir_b_, "ob", fp_b, std::nullopt, std::nullopt, c.step};
    if (c.before_a) {
      journal.before_account = fp_a;
      journal.before_owner = std::string(kA);
    }
    ASSERT_TRUE(save_state(engine_, State{journal, {}}).has_value());
    ASSERT_TRUE(recover::recover_locked(context_).has_value());
    EXPECT_EQ(journal_step(), c.after);
    EXPECT_EQ(logs.count(kLog, spdlog::level::warn, "[ClaudeAccount] 上次切换没做完，默认登录之后又变了，按现状处理") == 1, c.warned);
    EXPECT_EQ(json_at(home_.path() / ".claude.json").at("oauthAccount").at("accountUuid") == "ub", c.names_b);
    if (c.now) EXPECT_EQ(read_file(default_creds()), *c.now);  // recovery never writes the login
  }
}

// Finishing a switch drops the target's backup slot only when it holds the target's own login:
// another account's login kept there is the only copy of it and stays, byte for byte.
TEST_F(SwitchTest, FinishingRemovesTheBackupOnlyWhenItIsTheTargetsOwnLogin) {
  const std::string fp_b = creds::account_fingerprint(login(kLoginB));
  constexpr std::string_view kOtherLogin =
      R"({"claudeAiOauth":{"accessToken":"at-z","refreshToken":"rt-z"},"organizationUuid":"oz"})";
  const struct {
    std::string_view name;
    std::string_view kept;
    bool removed;
  } cases[] = {
      {"the target's own login", kLoginB, true},
      {"another account's login", kOtherLogin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    write(default_creds(), kLoginB);
    const fs::path backup = files::backup_dir(dir_b_) / ".credentials.json";
    write(backup, c.kept);
    Journal journal{std::string(kB), dir_b_, "ob", fp_b, std::nullopt, std::nullopt, Step::Committed};
    ASSERT_TRUE(save_state(engine_, State{journal, {}}).has_value());
    ASSERT_TRUE(recover::recover_locked(context_).has_value());
    EXPECT_EQ(journal_step(), "done");
    if (c.removed) {
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(read_file(backup), c.kept);
    }
  }
}

// The target's profile is gone from the journal's directory: the registry's directory for the same
// account is used; with neither, the journal waits.
TEST_F(SwitchTest, RecoveryFindsTheTargetProfile) {
  write(default_creds(), kLoginB);
  const std::string fp_b = creds::account_fingerprint(login(kLoginB));
  Journal journal{std::string(kB), home_.path() / "gone", "ob", fp_b, std::nullopt, std::nullopt, Step::Parked};
  ASSERT_TRUE(save_state(engine_, State{journal, {}}).has_value());
  ASSERT_TRUE(recover::recover_locked(context_).has_value());
  EXPECT_EQ(journal_step(), "done");

  fs::remove(dir_b_ / ".claude.json");
  ASSERT_TRUE(save_state(engine_, State{journal, {}}).has_value());
  ::vevodaz::testing::LogCapture logs;
  ASSERT_TRUE(recover::recover_locked(context_).has_value());
  EXPECT_EQ(load_state(engine_).journal, journal);
  EXPECT_TRUE(logs.count(kLog, spdlog::level::warn, "[ClaudeAccount] 上次切换没做完，读不到目标账号的资料，暂不补完") == 1);
}

// The locks a killed switch held are ours, and their holder is gone: the next switch takes them
// over at once, however fresh they are, instead of waiting for them to age out.
TEST_F(SwitchTest, TheLocksOfAKilledSwitchAreTakenOverAtOnce) {
  const auto child = mode::kill_scenario::run_child(VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, home_.path(),
                                                    {std::string(kB), dir_b_.string(), "write"});
  ASSERT_TRUE(child.killed) << child.text();
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (e.is_directory() && e.path().extension() == ".lock") left.push_back(e.path());
  }
  ASSERT_FALSE(left.empty()) << "the killed switch held no lock";
  auto next = switch_::run(context_, kB, dir_b_);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(sleeper_.pauses(), 0);
  for (const auto& lock : left) EXPECT_FALSE(fs::exists(lock)) << lock;
}

// A switch killed at each point: the next switch's recovery completes it (the target login had
// reached the default slot) or forgets it (it had not), and after the next switch no login is
// lost: B's is the default, A's in A's account.
TEST_F(SwitchTest, KilledSwitchIsRecoveredByTheNextOne) {
  const std::string merged_b =
      R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})";
  const struct {
    std::string point;
    std::optional<std::string> journal_after_kill;
    bool default_is_b;                              // else still A's login
    std::optional<std::string> journal_after_recovery;
  } cases[] = {
      {"park", std::nullopt, false, std::nullopt},         {"parked", std::nullopt, false, std::nullopt},
      {"begin", std::nullopt, false, std::nullopt},        {"begun", "parked", false, std::nullopt},
      {"write", "parked", false, std::nullopt},            {"written", "parked", true, "done"},
      {"commit", "parked", true, "done"},                  {"committed", "committed", true, "done"},
      {"finish", "committed", true, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    reset();
    const auto child = mode::kill_scenario::run_child(VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, home_.path(),
                                                      {std::string(kB), dir_b_.string(), c.point});
    ASSERT_TRUE(child.killed) << child.text();
    EXPECT_EQ(journal_step(), c.journal_after_kill);
    EXPECT_EQ(read_file(default_creds()), c.default_is_b ? merged_b : std::string(kLoginA));

    // The dead switch's lock directories are older than their stale age by the test's clock.
    const timespec old[2] = {{1704067200 - 120, 0}, {1704067200 - 120, 0}};
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.is_directory() && e.path().extension() == ".lock") {
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0) << e.path();
      }
    }
    ASSERT_TRUE(recover::recover_locked(context_).has_value());
    EXPECT_EQ(journal_step(), c.journal_after_recovery);

    auto next = switch_::run(context_, kB, dir_b_);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(read_file(default_creds()), merged_b);
    const auto dir_a = registry_->dir_of(kA);
    ASSERT_TRUE(dir_a);
    EXPECT_EQ(read_file(*dir_a / ".credentials.json"),
              R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})");
    EXPECT_EQ(json_at(home_.path() / ".claude.json").at("oauthAccount").at("accountUuid"), "ub");
  }
}

// Where a test stops a switch: at the point `after` of `switch_::run` (none: from the start); with
// `file`, at the first write of that file from there on once its bytes are staged (a removal: just
// before it), before the switch asks whether its locks are still its own; with `read`, right
// before the first read of the default slot from there on.
struct StopAt {
  std::string after;
  std::function<fs::path()> file;
  bool read = false;
};

// Tells `stop` once, when the switch of `context` (reading through `store`) gets where `at` says.
void stop_switch_at(SwitchContext& context, HookStore& store, const StopAt& at, std::function<void()> stop) {
  auto armed = std::make_shared<bool>(at.after.empty());
  auto stopped = std::make_shared<bool>(false);
  auto once = [stopped, stop = std::move(stop)] {
    if (!std::exchange(*stopped, true)) stop();
  };
  context.on_step = [armed, at, once](std::string_view point) {
    if (point != at.after) return;
    *armed = true;
    if (!at.file && !at.read) once();
  };
  context.on_staged = [armed, at, once](const fs::path& file) {
    if (*armed && at.file && file == at.file()) once();
  };
  store.before_read = [armed, at, once, slot = context.slot](const Slot& read) {
    if (*armed && at.read && read == slot) once();
  };
}

// A switch (or a vacate) stopped while it holds Claude Code's locks (SIGSTOP, a hang, a slow disk
// in the middle of a write) until they are past their stale age: another switcher, a second
// process, breaks them, completes or forgets what the first left through its recovery, and
// switches to B and back to A. When the first goes on it writes nothing more (no file changes but
// its locks, their records and its staged files, which it removes) and ends with
// "claude.snapshot.lock_lost": no login is lost, the default login and the journal are what the
// other left, and later switches go through. The rows stop the first at each point of a switch,
// and inside each write it makes under its locks with everything but the rename done.
TEST_F(SwitchTest, ASwitchWhoseLocksWereBrokenWhileItWasStoppedWritesNothingMore) {
  const auto state_file = [this] { return engine_ / kStateFile; };
  const auto registry_file = [this] { return engine_ / kRegistryFile; };
  const auto default_file = [this] { return default_creds(); };
  const auto default_profile = [this] { return home_.path() / ".claude.json"; };
  const auto a_file = [this] { return dir_a_ / ".credentials.json"; };
  const auto a_backup = [this] { return files::backup_dir(dir_a_) / ".credentials.json"; };
  const auto b_file = [this] { return dir_b_ / ".credentials.json"; };
  const auto b_backup = [this] { return files::backup_dir(dir_b_) / ".credentials.json"; };
  constexpr std::string_view kLoginC = R"({"claudeAiOauth":{"refreshToken":"rt-c"},"organizationUuid":"oc"})";
  enum class Op { kSwitchToB, kVacateA };
  const struct {
    std::string name;
    StopAt at;
    Op op = Op::kSwitchToB;
    std::function<void()> arrange;  // before the first starts
    std::function<void()> between;  // done by the other between its switch to B and back to A
  } cases[] = {
      {"park", {"park"}},
      {"parked", {"parked"}},
      {"begin", {"begin"}},
      {"begun", {"begun"}},
      {"write", {"write"}},
      {"written", {"written"}},
      {"commit", {"commit"}},
      {"committed", {"committed"}},
      {"finish", {"finish"}},
      {"finish after a crash at committed", {"finish"}, Op::kSwitchToB,
       [this] {
         const auto child = mode::kill_scenario::run_child(VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, home_.path(),
                                                           {std::string(kB), dir_b_.string(), "committed"});
         ASSERT_TRUE(child.killed) << child.text();
       }},
      {"the login write", {"write", default_file}},
      {"the login's read-back", {"write", nullptr, true}},
      {"the journal's begin", {"begin", state_file}},
      {"the journal's commit", {"commit", state_file}},
      {"the adoption of A", {"park", registry_file}},
      {"the expiry note", {"park", state_file}},
      {"the park write", {"park", a_file}, Op::kSwitchToB, [this] { store_a(); }},
      {"the backup of another login in A's slot", {"park", a_backup}, Op::kSwitchToB,
       [this] {
         store_a();
         write(dir_a_ / ".credentials.json",
               R"({"claudeAiOauth":{"refreshToken":"rt-a-old"},"organizationUuid":"oa"})");
       }},
      // B's login only in its backup slot; between the other's switches somebody signs in to C in
      // B's terminal, so the switch back to A keeps C in B's backup slot.
      {"finish's removal of the target's backup", {"finish", b_backup}, Op::kSwitchToB,
       [this] {
         write(files::backup_dir(dir_b_) / ".credentials.json", kLoginB);
         fs::remove(dir_b_ / ".credentials.json");
       },
       [this] { write(dir_b_ / ".credentials.json", kLoginC); }},
      {"finish's strip of the target's copy", {"finish", b_file}},
      {"finish's mark done", {"finish", state_file}},
      {"the recovery's clear", {"", state_file}, Op::kSwitchToB,
       [this] {
         const auto child = mode::kill_scenario::run_child(VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, home_.path(),
                                                           {std::string(kB), dir_b_.string(), "write"});
         ASSERT_TRUE(child.killed) << child.text();
       }},
      {"vacate's park", {"", a_file}, Op::kVacateA, [this] { store_a(); }},
      {"vacate's strip", {"", default_file}, Op::kVacateA, [this] { store_a(); }},
      {"vacate's profile", {"", default_profile}, Op::kVacateA, [this] { store_a(); }},
      {"vacate's expiry note", {"", state_file}, Op::kVacateA, [this] { store_a(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.arrange) c.arrange();

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // The other switcher: waits until the first is stopped, then moves its clock (this
      // process's copy) past the stale age of the locks the first holds.
      ::close(go[1]);
      char ignored;
      if (::read(go[0], &ignored, 1) != 1) ::_exit(10);
      move_past_the_locks(clock_);
      if (!switch_::run(context_, kB, dir_b_)) ::_exit(12);
      if (c.between) c.between();
      const auto dir_a = registry_->dir_of(kA);
      if (!dir_a || !switch_::run(context_, kA, *dir_a)) ::_exit(13);
      ::_exit(0);
    }
    ::close(go[0]);
    int status = -1;
    bool stopped = false;
    std::map<fs::path, std::string> left_by_the_other;
    std::set<std::string> logins_left;
    const auto let_the_other_run = [&] {
      ::close(go[1]);
      if (::waitpid(other, &status, 0) != other) status = -1;
    };
    stop_switch_at(context_, *store_, c.at, [&] {
      stopped = true;
      EXPECT_EQ(::write(go[1], "g", 1), 1);
      let_the_other_run();
      left_by_the_other = files();
      logins_left = logins_on_disk();
    });
    Result<void> first;
    if (c.op == Op::kSwitchToB) {
      if (auto ran = switch_::run(context_, kB, dir_b_); !ran) first = std::unexpected(std::move(ran.error()));
    } else {
      first = switch_::vacate(context_, kA, dir_a_);
    }
    context_.on_step = nullptr;
    context_.on_staged = nullptr;
    store_->before_read = nullptr;
    if (!stopped) let_the_other_run();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other switcher: " << status;

    EXPECT_EQ(first ? std::string_view("(done)") : first.error().key(), "claude.snapshot.lock_lost");
    EXPECT_EQ(files(), left_by_the_other);
    EXPECT_EQ(staged_files(), std::set<fs::path>{});
    EXPECT_EQ(logins_on_disk(), logins_left);
    EXPECT_TRUE(logins_left.contains(fp(kLoginA)) && logins_left.contains(fp(kLoginB)));
    EXPECT_EQ(read_file(default_creds()), kMergedA);
    EXPECT_EQ(default_profile_account(), "ua");
    EXPECT_EQ(journal_step(), "done");
    EXPECT_EQ(load_state(engine_).journal.value_or(Journal{}).target, kA);

    auto to_b = switch_::run(context_, kB, dir_b_);
    if (!to_b) {
      ADD_FAILURE() << "the next switch to B: " << to_b.error().to_string();
      continue;
    }
    const auto dir_a = registry_->dir_of(kA);
    ASSERT_TRUE(dir_a);
    auto to_a = switch_::run(context_, kA, *dir_a);
    if (!to_a) {
      ADD_FAILURE() << "the next switch to A: " << to_a.error().to_string();
      continue;
    }
    EXPECT_EQ(read_file(default_creds()), kMergedA);
    EXPECT_EQ(read_file(dir_b_ / ".credentials.json"), kLoginB);
  }
}

// A switch stopped after its target login landed in the default slot, until Claude Code breaks
// the default directory's ".oauth_refresh.lock" (and ".storage-write.lock", when the switch holds
// it) as stale with a plain rmdir and mkdir, refreshes that login (new tokens, the same
// organisation) and lets the locks go. When the switch goes on it has
// lost its locks, yet it must not leave the default login B's and the profile A's (every later
// switch would then be refused as "owner_unknown"): it takes the locks again and completes itself
// before it reports lock_lost, and later switches go through.
TEST_F(SwitchTest, ASwitchWhoseLocksClaudeCodeBrokeAfterItsLoginLandedEndsOnOneAccount) {
  constexpr std::string_view kRefreshedB =
      R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-b2","refreshToken":"rt-b2"},"organizationUuid":"ob"})";
  const StopAt cases[] = {
      {"write", nullptr, true},
      {"written"},
      {"commit"},
      {"commit", [this] { return engine_ / kStateFile; }},
      {"finish"},
      {"finish", [this] { return dir_b_ / ".credentials.json"; }},
  };
  for (const auto& at : cases) {
    SCOPED_TRACE(at.after + (at.file ? " at the write of " + at.file().string() : "") +
                 (at.read ? " at the read" : ""));
    reset();
    const fs::path refresh_lock = home_.path() / ".claude" / ".oauth_refresh.lock";
    const fs::path storage_lock = home_.path() / ".claude" / ".storage-write.lock";
    bool stopped = false;
    stop_switch_at(context_, *store_, at, [&] {
      stopped = true;
      ASSERT_EQ(::rmdir(refresh_lock.c_str()), 0);
      ASSERT_EQ(::mkdir(refresh_lock.c_str(), 0755), 0);
      // The storage lock too when the switch holds it (stale as well by then).
      if (::rmdir(storage_lock.c_str()) != 0) ASSERT_EQ(errno, ENOENT);
      ASSERT_EQ(::mkdir(storage_lock.c_str(), 0755), 0);
      write(default_creds(), kRefreshedB);
      ASSERT_EQ(::rmdir(storage_lock.c_str()), 0);
      ASSERT_EQ(::rmdir(refresh_lock.c_str()), 0);
    });
    auto first = switch_::run(context_, kB, dir_b_);
    context_.on_step = nullptr;
    context_.on_staged = nullptr;
    store_->before_read = nullptr;
    ASSERT_TRUE(stopped);
    EXPECT_EQ(first ? std::string_view("(switched)") : first.error().key(), "claude.snapshot.lock_lost");
    EXPECT_EQ(read_file(default_creds()), kRefreshedB);
    EXPECT_EQ(default_profile_account(), "ub");
    EXPECT_EQ(journal_step(), "done");
    EXPECT_EQ(staged_files(), std::set<fs::path>{});
    EXPECT_EQ(logins_on_disk(), (std::set<std::string>{fp(kLoginA), fp(kRefreshedB)}));
    const auto dir_a = registry_->dir_of(kA);
    if (!dir_a) {
      ADD_FAILURE() << "A was not stored";
      continue;
    }

    auto to_b = switch_::run(context_, kB, dir_b_);
    if (!to_b) {
      ADD_FAILURE() << "the next switch to B: " << to_b.error().to_string();
      continue;
    }
    EXPECT_EQ(*to_b, Outcome::unchanged());
    auto to_a = switch_::run(context_, kA, *dir_a);
    if (!to_a) {
      ADD_FAILURE() << "the next switch to A: " << to_a.error().to_string();
      continue;
    }
    EXPECT_EQ(read_file(default_creds()), kMergedA);
    EXPECT_EQ(read_file(dir_b_ / ".credentials.json"),
              R"({"claudeAiOauth":{"accessToken":"at-b2","refreshToken":"rt-b2"},"organizationUuid":"ob"})");
  }
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot
