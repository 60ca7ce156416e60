// What the login switch's tests share: two accounts' logins and profiles, a credential store with
// hooks, and a home whose default login is A's (not stored) with B stored, with the looks at its
// files the tests compare.
//
//   class SwitchTest : public switch_test_support::SwitchFixture {};
//   auto result = switch_::run(context_, kB, dir_b_);
//   EXPECT_EQ(logins_on_disk(), (std::set<std::string>{fp(kLoginA), fp(kLoginB)}));
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/snapshot/creds.h"
#include "engine/services/claude_account/snapshot/files.h"
#include "engine/services/claude_account/snapshot/switch.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot::switch_test_support {

inline constexpr std::string_view kA = "ua:oa";
inline constexpr std::string_view kB = "ub:ob";
inline constexpr std::string_view kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Logins and profiles of the two accounts. The default slot's own member ("slotOwn") is not an
// account member: it stays in the default slot whoever is signed in.
inline constexpr std::string_view kLoginA =
    R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa","slotOwn":1})";
inline constexpr std::string_view kLoginB =
    R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})";
inline constexpr std::string_view kProfileA =
    R"({"oauthAccount":{"accountUuid":"ua","organizationUuid":"oa"},"theme":"dark"})";
inline constexpr std::string_view kProfileB = R"({"oauthAccount":{"accountUuid":"ub","organizationUuid":"ob"}})";
// The default slot with A's or B's login.
inline constexpr std::string_view kMergedA =
    R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})";
inline constexpr std::string_view kMergedB =
    R"({"slotOwn":1,"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})";

inline boost::json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
inline Secret login(std::string_view text) { return Secret::parse(text).value(); }
// The account fingerprint of a login's text.
inline std::string fp(std::string_view text) { return creds::account_fingerprint(login(text)); }

// The real credentials files, with hooks: `before_read` runs ahead of each read (Claude Code
// changing its login meanwhile, a slow keychain), `fail_write` fails the writes of one slot.
class HookStore final : public CredentialStore {
 public:
  Result<std::optional<Secret>> read(const Slot& slot) override {
    if (before_read) before_read(slot);
    return files_.read(slot);
  }
  Result<void> write(const Slot& slot, const Secret& secret, const WriteGate& gate = {}) override {
    if (fail_write && *fail_write == slot) return std::unexpected(AppError::message("write refused"));
    return files_.write(slot, secret, gate);
  }
  Result<void> remove(const Slot& slot, const WriteGate& gate = {}) override { return files_.remove(slot, gate); }

  std::function<void(const Slot&)> before_read;
  std::optional<Slot> fail_write;

 private:
  FileStore files_;
};

class SwitchFixture : public ::vevodaz::testing::TempHomeTest {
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
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) std::filesystem::remove_all(e.path());
    store_ = std::make_shared<HookStore>();
    SetUp();
  }
  // A stored as well, in `dir_a_`, its profile there and no login.
  void store_a() const {
    ASSERT_TRUE(persist_store(engine_, {{std::string(kA), AccountData{std::string(kIdA), std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, 1}},
                                        {std::string(kB), AccountData{std::string(kIdB), std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, 1}}})
                    .has_value());
    ASSERT_TRUE(create_private_dir(dir_a_).has_value());
    write(dir_a_ / ".claude.json", kProfileA);
  }
  static void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Every file under the home with its bytes (directories as ""), to prove nothing was written.
  std::map<std::filesystem::path, std::string> tree() const {
    std::map<std::filesystem::path, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      out[e.path()] = e.is_regular_file() ? ::vevodaz::testing::read_file(e.path()).value_or("?") : "";
    }
    return out;
  }
  // The files a switch may have changed: every file and folder under the home but the locks
  // (their directories, the staging directories they are made under, and their records, which a
  // taker's release or sweep removes) and staged files (a write that did not land removes its
  // own), each file with its inode as well as its bytes, so that a rename of the same bytes over
  // it shows too.
  std::map<std::filesystem::path, std::string> files() const {
    auto out = tree();
    std::erase_if(out, [](const auto& entry) {
      const std::string name = entry.first.filename().string();
      const bool lock_dir = entry.second.empty() && std::filesystem::is_directory(entry.first) &&
                            (name.ends_with(".lock") || name.starts_with(".vzstage."));
      return lock_dir || std::ranges::find(entry.first, std::filesystem::path("claude-locks")) != entry.first.end() ||
             staged(entry.first);
    });
    for (auto& [path, bytes] : out) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += fmt::format(" @{}", st.st_ino);
    }
    return out;
  }
  static bool staged(const std::filesystem::path& path) {
    return path.filename().string().find(".tmp.") != std::string::npos;
  }
  // The staged files left under the home.
  std::set<std::filesystem::path> staged_files() const {
    std::set<std::filesystem::path> out;
    for (const auto& [path, bytes] : tree()) {
      if (staged(path)) out.insert(path);
    }
    return out;
  }
  // The account members of every login on disk, by fingerprint.
  std::set<std::string> logins_on_disk() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (e.path().filename() != ".credentials.json") continue;
      if (auto secret = Secret::parse(::vevodaz::testing::read_file(e.path()).value_or(""))) {
        out.insert(creds::account_fingerprint(*secret));
      }
    }
    return out;
  }
  boost::json::value json_at(const std::filesystem::path& path) const {
    return parse(::vevodaz::testing::read_file(path).value_or("null"));
  }
  // The account the default profile names ("" for none).
  std::string default_profile_account() const {
    const auto value = json_at(home_.path() / ".claude.json");
    const auto* object = value.if_object();
    const auto* account = object ? object->if_contains("oauthAccount") : nullptr;
    const auto* uuid = account && account->is_object() ? account->get_object().if_contains("accountUuid") : nullptr;
    return uuid && uuid->is_string() ? std::string(uuid->get_string()) : std::string();
  }
  std::optional<std::string> journal_step() const {
    auto state = load_state(engine_);
    if (!state.journal) return std::nullopt;
    return std::string(state.journal->step == Step::Parked      ? "parked"
                       : state.journal->step == Step::Committed ? "committed"
                                                                : "done");
  }
  std::filesystem::path default_creds() const { return home_.path() / ".claude" / ".credentials.json"; }

  // Moves `clock` past the stale age of every lock directory under the home: to the newest time
  // of anything there, plus the refresh locks' stale age and a second.
  void move_past_the_locks(::vevodaz::testing::ManualClock& clock) const {
    std::chrono::nanoseconds newest{0};
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      newest = std::max(newest, std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    const auto by = newest - clock.utc_now().time_since_epoch() + files::kRefreshLock.stale_after +
                    std::chrono::seconds(1);
    if (by > std::chrono::nanoseconds(0)) clock.advance(by);
  }

  std::filesystem::path engine_ = home_.path() / ".vantrel" / "vevodaz";
  std::filesystem::path dir_a_ = layout::config_dir(engine_, kIdA);
  std::filesystem::path dir_b_ = layout::config_dir(engine_, kIdB);
  ::vevodaz::testing::ManualClock clock_;
  ::vevodaz::testing::ManualSleeper sleeper_{clock_};
  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<DiskAccounts> registry_;
  SwitchContext context_;
};

}  // namespace vevodaz::services::claude_account::snapshot::switch_test_support
