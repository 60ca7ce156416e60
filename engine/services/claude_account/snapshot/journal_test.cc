#include "engine/services/claude_account/snapshot/journal.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view kTarget = "services::claude_account";

Journal journal_at(Step step, std::string target = "acc-b:org-b") {
  return Journal{target, "/e/claude-accounts/b/config", "org-b", "fp-b", "fp-a", "acc-a:org-a", step};
}

std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(std::string(kStateFile) + ".broken-") && name.ends_with(".bak")) out.push_back(e.path());
  }
  return out;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class JournalTest : public testing::TempHomeTest {
 protected:
  JournalTest() : dir_(home_.path() / "engine") { fs::create_directories(dir_); }
  fs::path file() const { return dir_ / kStateFile; }
  void write(std::string_view bytes) const { home_.write("engine/" + std::string(kStateFile), bytes); }

  fs::path dir_;
};

TEST_F(JournalTest, NoFileIsTheEmptyStateAndSavesAsEmptyObject) {
  EXPECT_EQ(load_state(dir_), State{});
  ASSERT_TRUE(save_state(dir_, State{}).has_value());
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(JournalTest, ReadsWhatItCanAndWritesItsOwnForm) {
  const std::string full =
      "{\n  \"journal\": {\n    \"target\": \"acc-b:org-b\",\n    \"targetDir\": \"/e/claude-accounts/b/config\",\n"
      "    \"targetOrg\": \"org-b\",\n    \"targetAccount\": \"fp-b\",\n    \"beforeAccount\": \"fp-a\",\n"
      "    \"beforeOwner\": \"acc-a:org-a\",\n    \"step\": \"committed\"\n  },\n"
      "  \"loginExpiry\": {\n    \"a\": 1,\n    \"b\": 1700000000000\n  }\n}";
  const std::string minimal_saved =
      "{\n  \"journal\": {\n    \"target\": \"t\",\n    \"targetDir\": \"/d\",\n    \"targetAccount\": \"f\",\n"
      "    \"beforeAccount\": null,\n    \"step\": \"parked\"\n  }\n}";
  const struct Case {
    std::string name;
    std::string file;
    std::string saved;  // the bytes after loading and saving again; "{}" = read as empty
  } cases[] = {
      {"the full form round-trips", full, full},
      {"keys sorted in loginExpiry", R"({"loginExpiry": {"b": 2, "a": 1}})",
       "{\n  \"loginExpiry\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}"},
      {"a null journal and unknown keys", R"({"journal": null, "other": [1], "loginExpiry": {}})", "{}"},
      {"a journal with the optional fields left out",
       R"({"journal": {"target": "t", "targetDir": "/d", "targetAccount": "f", "step": "parked", "x": 1}})",
       minimal_saved},
      {"a journal as an array of its seven values",
       R"({"journal": ["t", "/d", null, "f", null, null, "parked"]})", minimal_saved},
      {"an unknown step", R"({"journal": {"target": "t", "targetDir": "/d", "targetAccount": "f", "step": "x"},
           "loginExpiry": {"a": 1}})", "{}"},
      {"no targetAccount", R"({"journal": {"target": "t", "targetDir": "/d", "step": "done"},
           "loginExpiry": {"a": 1}})", "{}"},
      {"a key given twice", R"({"loginExpiry": {"a": 1}, "loginExpiry": {"a": 1}})", "{}"},
      {"a journal key given twice",
       R"({"journal": {"target": "t", "target": "t", "targetDir": "/d", "targetAccount": "f", "step": "done"}})",
       "{}"},
      {"an expiry that is not an integer", R"({"loginExpiry": {"a": 1.5}})", "{}"},
      {"not JSON", "{", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    ASSERT_TRUE(save_state(dir_, load_state(dir_)).has_value());
    EXPECT_EQ(read_file(file()), c.saved);
  }
}

TEST_F(JournalTest, ConfirmRemovesOnlyADoneJournal) {
  const struct Case {
    Step step;
    bool removed;
  } cases[] = {{Step::Parked, false}, {Step::Committed, false}, {Step::Done, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    State state{journal_at(c.step), {{"k", 5}}};
    ASSERT_TRUE(save_state(dir_, state).has_value());
    const ino_t before = inode(file());
    confirm(dir_);
    if (c.removed) {
      EXPECT_EQ(load_state(dir_), (State{std::nullopt, {{"k", 5}}}));
    } else {
      EXPECT_EQ(inode(file()), before);  // not even rewritten
      EXPECT_EQ(load_state(dir_), state);
    }
  }
}

TEST_F(JournalTest, ChangesOfASwitch) {
  State state;
  state.login_expiry = {{"acc-b:org-b", 10}, {"acc-a:org-a", 20}};

  // Begin over nothing, or over an unfinished journal, hands nothing back.
  EXPECT_EQ(begin(state, journal_at(Step::Committed)), std::nullopt);
  EXPECT_EQ(state.journal->step, Step::Parked);
  EXPECT_EQ(begin(state, journal_at(Step::Parked, "other")), std::nullopt);

  mark_committed(state);
  EXPECT_EQ(state.journal->step, Step::Committed);
  mark_done(state, journal_at(Step::Committed));
  EXPECT_EQ(state.journal, journal_at(Step::Done));
  EXPECT_EQ(state.login_expiry, (std::map<std::string, std::int64_t>{{"acc-a:org-a", 20}}));

  // Begin over a "done" journal hands it back, so a cancelled switch restores it exactly.
  const std::optional<Journal> replaced = begin(state, journal_at(Step::Parked, "next"));
  ASSERT_EQ(replaced, journal_at(Step::Done));
  put_back(state, replaced);
  EXPECT_EQ(state.journal, journal_at(Step::Done));
  put_back(state, std::nullopt);
  EXPECT_EQ(state.journal, std::nullopt);

  mark_committed(state);  // no journal: nothing
  EXPECT_EQ(state.journal, std::nullopt);
  state.journal = journal_at(Step::Parked);
  clear(state);
  EXPECT_EQ(state.journal, std::nullopt);
}

TEST_F(JournalTest, UpdateStateSavesAndReturnsTheChangedState) {
  ASSERT_TRUE(save_state(dir_, State{std::nullopt, {{"a", 1}}}).has_value());
  auto saved = update_state(dir_, [](State& s) { begin(s, journal_at(Step::Parked)); });
  ASSERT_TRUE(saved.has_value());
  const State expected{journal_at(Step::Parked), {{"a", 1}}};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(load_state(dir_), expected);
}

TEST_F(JournalTest, ADamagedFileIsCopiedAsideBeforeItIsOverwritten) {
  const std::string damaged = R"({"loginExpiry": {"acc-a:org-a": 1700000000000}, "journal": {"step": "parked")";
  write(damaged);
  EXPECT_EQ(load_state(dir_), State{});
  testing::LogCapture logs;
  auto saved = update_state(dir_, [](State& s) { s.login_expiry["new"] = 1; });
  ASSERT_TRUE(saved.has_value());
  const auto copies = backups(dir_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), damaged);
  EXPECT_EQ(load_state(dir_), (State{std::nullopt, {{"new", 1}}}));
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn,
                       "[ClaudeAccount] 切换日志文件读不了，已备份到 " + path_display(copies[0]) + "，按空状态继续"),
            1);

  // A good file is not copied again.
  ASSERT_TRUE(update_state(dir_, [](State& s) { s.login_expiry["more"] = 2; }).has_value());
  EXPECT_EQ(backups(dir_).size(), 1u);
}

TEST_F(JournalTest, AStateFileThatCannotBeReadOrCopiedIsNeverOverwritten) {
  fs::create_directories(file() / "inside");
  auto saved = update_state(dir_, [](State& s) { s.login_expiry["new"] = 1; });
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(JournalTest, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = update_state(dir_, [&](State& s) { s.login_expiry[std::to_string(t * 100 + i)] = i; });
        EXPECT_TRUE(saved.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_state(dir_).login_expiry.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot
