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
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;

constexpr std::string_view kA = "ua:oa";
constexpr std::string_view kB = "ub:ob";
constexpr std::string_view kLog = "services::claude_account";
constexpr std::string_view kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Logins and profiles of the two accounts. The default slot's own member ("slotOwn") is not an
// account member: it stays in the default slot whoever is signed in.
constexpr std::string_view kLoginA =
    R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa","slotOwn":1})";
constexpr std::string_view kLoginB = R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})";
constexpr std::string_view kProfileA = R"({"oauthAccount":{"accountUuid":"ua","organizationUuid":"oa"},"theme":"dark"})";
constexpr std::string_view kProfileB = R"({"oauthAccount":{"accountUuid":"ub","organizationUuid":"ob"}})";

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
Secret login(std::string_view text) { return Secret::parse(text).value(); }

// The real credentials files, with hooks: `before_read` runs ahead of each read (Claude Code
// changing its login meanwhile, a slow keychain), `fail_write` fails the writes of one slot.
class HookStore final : public CredentialStore {
 public:
  Result<std::optional<Secret>> read(const Slot& slot) override {
    if (before_read) before_read(slot);
    return files_.read(slot);
  }
  Result<void> write(const Slot& slot, const Secret& secret) override {
    if (fail_write && *fail_write == slot) return std::unexpected(AppError::message("write refused"));
    return files_.write(slot, secret);
  }
  Result<void> remove(const Slot& slot) override { return files_.remove(slot); }

  std::function<void(const Slot&)> before_read;
  std::optional<Slot> fail_write;

 private:
  FileStore files_;
};

class SwitchTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    home_.write(".claude/.credentials.json", kLoginA);
    home_.write(".claude.json", kProfileA);
    ASSERT_TRUE(persist_store(engine_, {{std::string(kB), AccountData{std::string(kIdB), std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, 1}}})
                    .has_value());
    ASSERT_TRUE(create_private_dir(dir_b_).has_value());
    write(dir_b_ / ".credentials.json", kLoginB);
    write(dir_b_ / ".claude.json", kProfileB);
    registry_ = std::make_shared<DiskAccounts>(engine_, clock_);
    context_.slot = Slot::Default(home_.path());
    context_.engine_dir = engine_;
    context_.store = store_;
    context_.accounts = registry_;
    context_.adopter = registry_;
    context_.clock = &clock_;
    context_.wait = LockWait{&clock_, &sleeper_, {}};
  }

  // A fresh home for the next case of a table.
  void reset() {
    for (const auto& e : fs::directory_iterator(home_.path())) fs::remove_all(e.path());
    store_ = std::make_shared<HookStore>();
    SetUp();
  }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every file under the home with its bytes (directories as ""), to prove nothing was written.
  std::map<fs::path, std::string> tree() const {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      out[e.path()] = e.is_regular_file() ? read_file(e.path()).value_or("?") : "";
    }
    return out;
  }
  json::value json_at(const fs::path& path) const { return parse(read_file(path).value_or("null")); }
  std::optional<std::string> journal_step() const {
    auto state = load_state(engine_);
    if (!state.journal) return std::nullopt;
    return std::string(state.journal->step == Step::Parked      ? "parked"
                       : state.journal->step == Step::Committed ? "committed"
                                                                : "done");
  }
  fs::path default_creds() const { return home_.path() / ".claude" / ".credentials.json"; }

  fs::path engine_ = home_.path() / ".vantrel" / "vevodaz";
  fs::path dir_b_ = layout::config_dir(engine_, kIdB);
  ::vevodaz::testing::ManualClock clock_;
  ::vevodaz::testing::ManualSleeper sleeper_{clock_};
  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<DiskAccounts> registry_;
  SwitchContext context_;
};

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

// A switch stopped while it holds Claude Code's locks (SIGSTOP, a hang) until they are past their
// stale age: another switcher, a second process, breaks them, completes or forgets what the first
// left through its recovery, and switches to B and back to A. When the first goes on it writes
// nothing more (no file changes but its own lock records) and ends with
// "claude.snapshot.lock_lost": no login is lost, the default login and the journal are what the
// other left, and later switches go through. The last row stops the first inside its recovery,
// completing a switch a crash left at "committed".
TEST_F(SwitchTest, ASwitchWhoseLocksWereBrokenWhileItWasStoppedWritesNothingMore) {
  const std::string fp_a = creds::account_fingerprint(login(kLoginA));
  const std::string fp_b = creds::account_fingerprint(login(kLoginB));
  const std::string merged_a =
      R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})";
  const struct {
    std::string point;                 // where the first switch (to B) is stopped
    std::optional<std::string> crash;  // a switch to B killed here before
  } cases[] = {
      {"park", std::nullopt},   {"parked", std::nullopt},    {"begin", std::nullopt},
      {"begun", std::nullopt},  {"write", std::nullopt},     {"written", std::nullopt},
      {"commit", std::nullopt}, {"committed", std::nullopt}, {"finish", std::nullopt},
      {"finish", "committed"},
  };
  // The account members of every login on disk, by fingerprint.
  const auto logins_on_disk = [this] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.path().filename() != ".credentials.json") continue;
      if (auto secret = Secret::parse(read_file(e.path()).value_or(""))) out.insert(creds::account_fingerprint(*secret));
    }
    return out;
  };
  // Every file and folder under the home but the lock records, which the first's release removes.
  const auto files = [this] {
    auto out = tree();
    std::erase_if(out, [](const auto& entry) {
      return std::ranges::find(entry.first, fs::path("claude-locks")) != entry.first.end();
    });
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + (c.crash ? " after a crash at " + *c.crash : ""));
    reset();
    if (c.crash) {
      const auto child = mode::kill_scenario::run_child(VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, home_.path(),
                                                        {std::string(kB), dir_b_.string(), *c.crash});
      ASSERT_TRUE(child.killed) << child.text();
    }

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // The other switcher: waits until the first is stopped, then moves its clock (this
      // process's copy) past the stale age of the newest lock the first holds.
      ::close(go[1]);
      char ignored;
      if (::read(go[0], &ignored, 1) != 1) ::_exit(10);
      std::optional<timespec> newest;
      for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
        struct stat st {};
        if (!e.is_directory() || e.path().extension() != ".lock" || ::stat(e.path().c_str(), &st) != 0) continue;
        if (!newest || st.st_mtim.tv_sec > newest->tv_sec) newest = st.st_mtim;
      }
      if (!newest) ::_exit(11);
      clock_.advance(std::chrono::seconds(newest->tv_sec + 1) - clock_.utc_now().time_since_epoch() +
                     files::kRefreshLock.stale_after + std::chrono::seconds(1));
      if (!switch_::run(context_, kB, dir_b_)) ::_exit(12);
      const auto dir_a = registry_->dir_of(kA);
      if (!dir_a || !switch_::run(context_, kA, *dir_a)) ::_exit(13);
      ::_exit(0);
    }
    ::close(go[0]);
    int status = -1;
    bool stopped = false;
    std::map<fs::path, std::string> left_by_the_other;
    const auto let_the_other_run = [&] {
      ::close(go[1]);
      if (::waitpid(other, &status, 0) != other) status = -1;
    };
    context_.on_step = [&](std::string_view at) {
      if (at != c.point || std::exchange(stopped, true)) return;
      EXPECT_EQ(::write(go[1], "g", 1), 1);
      let_the_other_run();
      left_by_the_other = files();
    };
    auto first = switch_::run(context_, kB, dir_b_);
    context_.on_step = nullptr;
    if (!stopped) let_the_other_run();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other switcher: " << status;

    EXPECT_EQ(first ? std::string_view("(switched)") : first.error().key(), "claude.snapshot.lock_lost");
    EXPECT_EQ(files(), left_by_the_other);
    EXPECT_EQ(logins_on_disk(), (std::set<std::string>{fp_a, fp_b}));
    EXPECT_EQ(read_file(default_creds()), merged_a);
    EXPECT_EQ(json_at(home_.path() / ".claude.json").at("oauthAccount").at("accountUuid"), "ua");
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
    EXPECT_EQ(read_file(default_creds()), merged_a);
    EXPECT_EQ(read_file(dir_b_ / ".credentials.json"), kLoginB);
  }
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot
