/*
 * Drives the journalled write in this process instead of killing a child: each test runs a write,
 * a recovery or a commit in a temporary home and then inspects the targets, the record, the
 * temporary files and the commits. Most faults are injected from the step observer, which runs
 * synchronously at a step boundary, so the step chosen decides which check or save meets the
 * fault. The fixture replaces the commit step with one that only records its calls; tests that go
 * through `AppWrite::begin` or call `commit_target` use the real one on a real database. The cases
 * go from complete writes through failures at each stage to hand-made records, commits and the
 * engine folder sweep.
 */
#include "engine/mode/operation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/live/patch/whole_file.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::operation {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::LogCapture;
using ::vevodaz::testing::read_file;

// Creates missing parent folders, so it can also turn a path into a folder by writing below it, as
// the rename and removal failures do with `a/inside` and `c/inside`. It truncates in place, with
// no temporary file, just as an unrelated editor might, and so leaves nothing that `temps` would
// count.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces the file with "new" unless it holds "BAD", which it refuses as unparsable.
class PickyPatch final : public live::LivePatch {
 public:
  // The refusal depends only on the current bytes, so one patch can plan successfully from "fine"
  // and then fail when the same file is re-planned from "BAD now". An absent file has nothing to
  // refuse and plans to "new".
  live::LiveResult<std::string> apply(const fs::path& path, std::optional<std::string_view> current) const override {
    if (current && current->find("BAD") != std::string_view::npos) {
      return std::unexpected(live::LiveWriteError::parse(path, 1, 1, "expected value"));
    }
    return std::string("new");
  }
};

// Shared ground for the journal tests: a tool folder for targets, the engine folder for the
// record, and a commit step that logs its calls. The patches are members because `FileChange` only
// borrows them and they must outlive every write of a test.
class JournalTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The writer lock and the record are both keyed by this name, so `write`, `recover_now`,
  // `put_record` and `record` must all use the same one to see each other's work.
  static constexpr std::string_view kApp = "grokbuild";

  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
  }

  fs::path file(std::string_view name) const { return tool_ / name; }

  // Every entry of the tool folder whose name marks a temporary file.
  std::vector<fs::path> temps() const {
    // A test may look before any target was written, and iterating a missing folder would throw,
    // so that case returns an empty list. The iteration order is unspecified; tests that compare
    // paths therefore expect at most one entry.
    std::vector<fs::path> out;
    if (!fs::exists(tool_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(tool_)) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  // A record that cannot be loaded fails the test here. Without that check the fallback to an
  // empty optional would look the same as a cleared record, and tests expecting no record would
  // pass on a read error.
  std::optional<Pending> record() const {
    auto p = state::pending(dir_, kApp);
    EXPECT_TRUE(p.has_value());
    return p.value_or(std::nullopt);
  }

  // The commit step of these tests: records what it was given, fails while `commit_error_` is set.
  CommitStep commit() {
    // The target is logged before the error is returned, so a failed attempt counts too: one
    // failed commit followed by a successful recovery leaves two entries. The error is read at
    // call time, which lets a test reset `commit_error_` between the write and the recovery.
    return [this](const PendingTarget& t) -> Result<void> {
      commits_.push_back(t);
      if (commit_error_) return std::unexpected(*commit_error_);
      return {};
    };
  }

  // The lock lives in this scope and is dropped on return, which is what lets a test call
  // `recover_now` or `AppWrite::begin` straight afterwards. The observer runs while it is still
  // held, so an observer should only touch files or counters and not start another write of the
  // tool.
  Result<OperationReport> write(std::vector<FileChange> files, const StepObserver& observer = {},
                                PendingTarget target = PendingTarget::pointer_to("p1")) {
    auto guard = live::lock_app(kApp);
    return run(dir_, guard, "switch", files, std::move(target), commit(), observer);
  }

  // Uses the same logging commit step as `write`, so `commits_` shows across both calls whether a
  // recovery rolled forward (one more entry) or dropped the record (none).
  Result<std::optional<RecoveryOutcome>> recover_now() {
    auto guard = live::lock_app(kApp);
    return recover(dir_, guard, commit());
  }

  // Makes every later save of the live-state file fail (while loads see an empty document), keeping
  // the real file aside; `restore_saves` puts it back.
  void break_saves() {
    // The link points below a /proc folder that does not exist and cannot be created, so a save
    // fails even for root, which a permission change would not ensure. The real file is moved
    // first because a link cannot be created over an existing name. Calls must be paired with
    // `restore_saves`: a second break would find the dangling link, which `exists` reports as
    // absent, and throw on creating it again.
    auto file = dir_ / "live-state.json";
    if (fs::exists(file)) fs::rename(file, dir_ / "kept.json");
    fs::create_symlink("/proc/self/vevodaz-nowhere/live-state.json", file);
  }
  void restore_saves() {
    // Removing the path deletes the link itself, not what it points to. What comes back is the
    // document as last saved before the break, so tests can see exactly which record a failed save
    // left on disk. With nothing set aside, the folder simply ends up without the file.
    fs::remove(dir_ / "live-state.json");
    if (fs::exists(dir_ / "kept.json")) fs::rename(dir_ / "kept.json", dir_ / "live-state.json");
  }
  // Provokes the same failure once in advance to learn its exact text, so tests can demand that a
  // write returns the save error itself without spelling out the system's wording. The live-state
  // file is back in place before the result is checked.
  std::string broken_save_text() {
    break_saves();
    auto e = state::save(dir_, LiveState{});
    restore_saves();
    EXPECT_FALSE(e.has_value());
    return e ? "" : e.error().to_string();
  }

  // Stages `bytes` by hand as a journal would, returning the temporary path.
  fs::path hand_staged(std::string_view target, std::string_view bytes) {
    // The name has the atomic writer's form with process id 1, which belongs to a running process.
    // Tests that expect this file to disappear therefore rely on the record naming it, not on the
    // removal of dead writers' leftovers.
    auto temp = file(std::string(target) + ".tmp.1.2.3");
    write_file(temp, bytes);
    return temp;
  }
  // A failed assertion in a helper returns only from the helper, so the test would carry on after
  // a failed save, already marked as failed.
  void put_record(Pending p) { ASSERT_TRUE(state::set_pending(dir_, kApp, std::move(p)).has_value()); }

  // Member initialisers run after the base class is constructed, so both paths are derived once
  // the temporary home exists. `tool_` lies outside the engine folder, which keeps the targets'
  // temporary files apart from those of live-state.json.
  fs::path dir_ = state::engine_dir();
  fs::path tool_ = home_.path() / "tool";
  std::shared_ptr<database::Database> db_;
  std::vector<PendingTarget> commits_;
  std::optional<AppError> commit_error_;
  live::WholeFile to_new_{std::string("new")};
  live::WholeFile to_b_{std::string("bbb")};
  // A whole-file patch without content plans a removal. Its entry in a record has no new digest
  // and no temporary file, which is why removals add no `Staged` step.
  live::WholeFile remove_{std::nullopt};
};

// Wrapped in an optional to fit the digest fields of `PendingFile`, where an empty value means
// that the file is absent: no old digest for a file to be created, no new digest for one to be
// removed.
std::optional<std::string> digest_of(std::string_view bytes) { return live::sha256_hex(bytes); }

RecoveryOutcome outcome_of(RecoveryOutcome::Kind kind, std::vector<fs::path> paths = {}) {
  RecoveryOutcome o;
  o.kind = kind;
  o.paths = std::move(paths);
  return o;
}

// The id is copied into `p.id` before it is moved into `p.name`; in the reverse order the provider
// would be saved under a moved-from id.
Provider named_provider(std::string id) {
  Provider p;
  p.id = id;
  p.name = std::move(id);
  p.settings_config = boost::json::object{};
  return p;
}

// ---- A write that goes through ----

TEST_F(JournalTest, AWriteReplacesCreatesAndRemovesThenCommitsAndClears) {
  write_file(file("a"), "old");
  write_file(file("c"), "gone soon");
  std::vector<Step> steps;
  auto r = write({{live::LiveFile{file("a")}, &to_new_},
                  {live::LiveFile::private_file(file("b")), &to_b_},
                  {live::LiveFile{file("c")}, &remove_}},
                 [&](Step s) { steps.push_back(s); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->recovery.has_value());
  EXPECT_EQ(r->published_files, (std::vector<fs::path>{file("a"), file("b"), file("c")}));
  EXPECT_EQ(read_file(file("a")), "new");
  EXPECT_EQ(read_file(file("b")), "bbb");
  EXPECT_EQ(::vevodaz::testing::file_mode(file("b")), 0600u);
  EXPECT_FALSE(fs::exists(file("c")));
  ASSERT_EQ(commits_.size(), 1u);
  EXPECT_EQ(commits_[0], PendingTarget::pointer_to("p1"));
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(temps().empty());
  // Three files give only two `Staged` steps because the removal of c has nothing to stage, yet
  // three `FilePublished` steps because a removal is published like a replacement. The four
  // `Commit...` steps are missing since they are reported by `commit_target`, which the fixture's
  // commit step stands in for.
  EXPECT_EQ(steps, (std::vector<Step>{Step::Staged, Step::Staged, Step::JournalSaved, Step::PublishedSaved,
                                      Step::FilePublished, Step::FilePublished, Step::FilePublished, Step::Committed,
                                      Step::Cleared}));
  // The first-write backups hold what the files were.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "backups" / "live-first-write")) {
    if (e.path().extension() != ".source") ++copies;
  }
  EXPECT_EQ(copies, 2);  // a and c existed; b did not
}

// File a already holds the planned bytes and the file to remove does not exist, so both drop out
// of the plan and there is nothing to recover from. The commit must still run: the target can
// move, say to another provider, even when the files happen to be the same.
TEST_F(JournalTest, AWriteThatChangesNothingWritesNoRecordButCommits) {
  write_file(file("a"), "new");
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("never")}, &remove_}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->published_files.empty());
  EXPECT_EQ(commits_.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "live-state.json"));
  EXPECT_FALSE(fs::exists(file("never")));
}

// `PublishedSaved` comes after the target was checked and before it is removed, so the file
// disappears in exactly that gap. The planned state is already reached, so this is a success, and
// the path is still reported because its turn to be published had come.
TEST_F(JournalTest, ARemovalWhoseTargetVanishedBeforeItsTurnCountsAsDone) {
  write_file(file("c"), "x");
  auto r = write({{live::LiveFile{file("c")}, &remove_}}, [&](Step s) {
    if (s == Step::PublishedSaved) fs::remove(file("c"));
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->published_files, std::vector<fs::path>{file("c")});
  EXPECT_EQ(commits_.size(), 1u);
}

// Here the edit lands before the check, unlike a change made at `PublishedSaved`. The check finds
// the planned digest already in place, so a gets no rename and is not reported, but its staged
// temporary file still has to go.
TEST_F(JournalTest, AFileChangedElsewhereToThePlannedBytesIsNeitherWrittenNorReported) {
  write_file(file("a"), "old");
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("b")}, &to_b_}}, [&](Step s) {
    if (s == Step::JournalSaved) write_file(file("a"), "new");
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->published_files, std::vector<fs::path>{file("b")});
  EXPECT_EQ(read_file(file("a")), "new");
  EXPECT_TRUE(temps().empty());
}

// After `JournalSaved` the file matches neither the old nor the planned digest, so it is planned
// again from "someone else". The whole-file patch gives "new" whatever it starts from, and since
// the observer edits only once, the second check passes.
TEST_F(JournalTest, AFileChangedElsewhereIsReplannedFromItsNewBytes) {
  write_file(file("a"), "old");
  int replans = 0;
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    if (s == Step::JournalSaved) write_file(file("a"), "someone else");
    if (s == Step::Replanned) ++replans;
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(replans, 1);
  EXPECT_EQ(read_file(file("a")), "new");
  EXPECT_TRUE(temps().empty());
  // The backup holds the bytes the file had just before it was replaced.
  bool found = false;
  // With a single target there is a single copy to find; each further copy would overwrite
  // `found`, so a second file in this test would make the result depend on the iteration order.
  for (const auto& e : fs::directory_iterator(dir_ / "backups" / "live-first-write")) {
    if (e.path().extension() != ".source") found = read_file(e.path()) == "someone else";
  }
  EXPECT_TRUE(found);
}

// ---- The failure table ----

TEST_F(JournalTest, APlanningErrorWritesNothing) {
  // File a would plan without trouble and comes first, which shows that every file is planned
  // before any is staged: the refusal of p leaves no temporary file for a and no live-state.json.
  write_file(file("a"), "old");
  write_file(file("p"), "BAD");
  PickyPatch picky;
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("p")}, &picky}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), live::LiveWriteError::parse(file("p"), 1, 1, "expected value").to_app_error().to_string());
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(fs::exists(dir_ / "live-state.json"));
  EXPECT_TRUE(commits_.empty());
}

TEST_F(JournalTest, AStagingErrorRemovesWhatWasStaged) {
  write_file(file("a"), "old");
  std::string long_name(240, 'n');  // fits as a name, but not with the temporary suffix
  // The suffix takes at least 28 characters with a 19-digit time, so 240 + 28 = 268 exceeds the
  // usual limit of 255 for a name. File a comes first so that its temporary file already exists
  // when the second staging fails and has to be cleaned up.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file(long_name)}, &to_b_}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::Io>()) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("File name too long"), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(read_file(file("a")), "old");
  EXPECT_FALSE(fs::exists(dir_ / "live-state.json"));
}

TEST_F(JournalTest, SavingTheRecordFailsRemovesTheTemporaryFiles) {
  write_file(file("a"), "old");
  std::string expected = broken_save_text();
  int staged = 0;
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("b")}, &to_b_}}, [&](Step s) {
    // Waits for the second `Staged` so that both temporary files exist and the very next action is
    // saving the record. An earlier break would not show that all of them are removed.
    if (s == Step::Staged && ++staged == 2) break_saves();
  });
  restore_saves();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), expected);
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_EQ(read_file(file("a")), "old");
}

TEST_F(JournalTest, AReadErrorWhilePublishingKeepsRecordAndTemporaryFiles) {
  write_file(file("a"), "old");
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    // A folder in the file's place makes the read itself fail, so the target's state is unknown,
    // neither unchanged nor edited. The write then neither undoes nor goes on; it leaves the
    // record and the temporary file for a later recovery to decide from.
    if (s == Step::JournalSaved) {
      fs::remove(file("a"));
      fs::create_directories(file("a"));
    }
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "IO 错误: " + file("a").string() + ": Is a directory");
  EXPECT_TRUE(record().has_value());
  EXPECT_EQ(temps().size(), 1u);
}

TEST_F(JournalTest, AReplanErrorBeforeAnythingIsPublishedUndoesTheWrite) {
  write_file(file("a"), "old");
  write_file(file("p"), "fine");
  PickyPatch picky;
  // The order matters: p is checked first, while a is still untouched, so the whole write can be
  // undone. With a first, it would already have been replaced when the new plan for p fails, and
  // undoing would no longer be possible.
  auto r = write({{live::LiveFile{file("p")}, &picky}, {live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    if (s == Step::JournalSaved) write_file(file("p"), "BAD now");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), live::LiveWriteError::parse(file("p"), 1, 1, "expected value").to_app_error().to_string());
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_EQ(read_file(file("a")), "old");
}

TEST_F(JournalTest, AFileThatKeepsChangingFailsAtTheFourthCheck) {
  write_file(file("a"), "old");
  write_file(file("b"), "old b");
  int edits = 0;
  int replans = 0;
  auto keep_changing = [&](Step s) {
    if (s == Step::Replanned) ++replans;
    // Traced: "edit 1" after the record is saved fails check 1, the first re-plan is answered with
    // "edit 2", the second with "edit 3" and the third with "edit 4". Check 4 finds that edit and
    // gives up, so there are three re-plans and b is never reached.
    if (s == Step::JournalSaved || s == Step::Replanned) write_file(file("a"), "edit " + std::to_string(++edits));
  };
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("b")}, &to_b_}}, keep_changing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "并发冲突: " + file("a").string() + " 在写入过程中一直被其他程序修改");
  EXPECT_EQ(replans, 3);
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_EQ(read_file(file("b")), "old b");
}

TEST_F(JournalTest, AFileThatKeepsChangingAfterAnotherWasPublishedIsFinishedByTheNextBegin) {
  write_file(file("a"), "old");
  write_file(file("b"), "old b");
  int edits = 0;
  auto keep_changing = [&](Step s) {
    if (s == Step::FilePublished || s == Step::Replanned) write_file(file("b"), "edit " + std::to_string(++edits));
  };
  // File a is in place before b starts changing, so the write can only be finished, not undone,
  // and its record stays. The target is empty because `begin` commits through the real
  // `commit_target`, and this test saves no provider p1.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("b")}, &to_b_}}, keep_changing,
                 PendingTarget{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "并发冲突: " + file("b").string() + " 在写入过程中一直被其他程序修改");
  EXPECT_EQ(read_file(file("a")), "new");
  ASSERT_TRUE(record().has_value());
  EXPECT_TRUE(record()->published);

  LogCapture logs;
  auto begin = AppWrite::begin(*db_, kApp);
  ASSERT_FALSE(begin.has_value());
  EXPECT_EQ(begin.error().key(), kRecoveredBeforeWriteKey);
  EXPECT_EQ(begin.error().to_string(),
            "上一次没做完的写入刚刚补完，当前状态已经变了。这次什么都没改，请重新操作一次 (An unfinished write from last "
            "time was just completed, so the current state has changed. Nothing was changed this time; please try "
            "again)");
  std::string paths = "[\"" + file("b").string() + "\"]";
  EXPECT_EQ(logs.count("mode::operation", spdlog::level::info,
                       "[grokbuild] 写入前补完了上一次的操作: RolledForwardExcept { paths: " + paths + " }"),
            1);
  EXPECT_EQ(logs.count("mode::operation", spdlog::level::warn,
                       "[grokbuild] 已补完上次未完成的操作 switch；这些文件被外部修改过或临时文件不可用，保持原样: " + paths),
            1);
  // "edit 1" came when a was published, and edits 2 to 4 answered the three re-plans. The recovery
  // keeps the last of them because its digest is neither the old nor the planned one.
  EXPECT_EQ(read_file(file("b")), "edit 4");
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(temps().empty());
  EXPECT_TRUE(AppWrite::begin(*db_, kApp).has_value());
}

TEST_F(JournalTest, ABackupErrorKeepsRecordAndTemporaryFiles) {
  write_file(file("a"), "old");
  // A plain file where the backup folder belongs makes the backup fail. The target still holding
  // "old" afterwards shows that the backup comes before the rename, so no file is replaced without
  // its copy.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    if (s == Step::JournalSaved) write_file(dir_ / "backups", "a file where the folder goes");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "IO 错误: " + (dir_ / "backups" / "live-first-write").string() + ": Not a directory");
  EXPECT_TRUE(record().has_value());
  EXPECT_EQ(temps().size(), 1u);
  EXPECT_EQ(read_file(file("a")), "old");
}

TEST_F(JournalTest, SavingThePublishedMarkFailsUndoesTheWrite) {
  write_file(file("a"), "old");
  std::string expected = broken_save_text();
  LogCapture logs;
  // The record on disk still says unpublished when saving the mark fails, and no rename may come
  // before that mark is durable. Otherwise, a crash right after the rename would leave a record
  // that denies it. So the write is undone, although clearing the record has to fail for the same
  // reason.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    if (s == Step::JournalSaved) break_saves();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), expected);
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(read_file(file("a")), "old");
  // Clearing the record failed the same way: only a warning, the write's own error is returned.
  EXPECT_EQ(logs.count("mode::operation", spdlog::level::warn, "清除写前意图失败: " + expected), 1);
  restore_saves();
  // The record that stayed is decided from: nothing published, temporary files gone.
  auto outcome = recover_now();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::Discarded));
  EXPECT_TRUE(commits_.empty());
}

TEST_F(JournalTest, ARenameErrorBeforeAnythingIsPublishedUndoesTheWrite) {
  write_file(file("a"), "old");
  // The record is already marked published here, but no file has been renamed. The write knows
  // this and still undoes everything; the mark says only that a rename may have happened, which
  // matters to a recovery that did not see the write.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}, {live::LiveFile{file("b")}, &to_b_}}, [&](Step s) {
    if (s == Step::PublishedSaved) {
      fs::remove(file("a"));
      write_file(file("a") / "inside", "x");  // a non-empty folder cannot be renamed over
    }
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("原子替换失败: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find(" -> " + file("a").string() + ": "), std::string::npos);
  EXPECT_TRUE(temps().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_FALSE(fs::exists(file("b")));
}

TEST_F(JournalTest, ARemovalThatCannotBeDoneIsAnErrorNamingTheFileNeverASuccess) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> sabotage;
    std::string error_tail;
  };
  const Case cases[] = {
      {"metadata unreadable (link loop above it)",
       [](const fs::path& dir) {
         fs::rename(dir, dir.string() + ".away");
         // The link's target is its own name, relative to its folder, so resolving anything below
         // it loops. Whether c exists cannot be told, and that must not be taken for "already
         // gone" as a missing file would be.
         fs::create_symlink(dir.filename(), dir);
       },
       ": Too many levels of symbolic links"},
      {"a folder in its place",
       [](const fs::path& dir) {
         fs::remove(dir / "c");
         write_file(dir / "c" / "inside", "x");
       },
       ": Is a directory"},
  };
  for (const auto& c : cases) {
    // Each case leaves the folder damaged, with a link loop or a folder in place of c, so it is
    // rebuilt every time. `remove_all` deletes links without following them and so is not caught
    // by the loop.
    fs::remove_all(tool_);
    auto rm = tool_ / "rm";
    write_file(rm / "c", "remove me");
    write_file(file("a"), "old");
    auto r = write({{live::LiveFile{rm / "c"}, &remove_}, {live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
      if (s == Step::PublishedSaved) c.sabotage(rm);
    });
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), "IO 错误: " + (rm / "c").string() + c.error_tail) << c.name;
    EXPECT_EQ(read_file(file("a")), "old") << c.name;
    EXPECT_FALSE(record().has_value()) << c.name;
    EXPECT_TRUE(commits_.empty()) << c.name;
  }
}

TEST_F(JournalTest, ACommitThatFailsAfterThePublishIsRedoneByTheNextRecovery) {
  write_file(file("a"), "old");
  // The recovery finds a as planned and the record published, so it has no file left to write and
  // only repeats the commit, with the target stored in the record. That is why both logged targets
  // must be equal.
  commit_error_ = AppError::database("locked");
  auto r = write({{live::LiveFile{file("a")}, &to_new_}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "文件已写入，但状态更新失败，将在下次操作或启动时补完: 数据库错误: locked");
  EXPECT_EQ(read_file(file("a")), "new");
  ASSERT_TRUE(record().has_value());
  EXPECT_TRUE(record()->published);
  commit_error_.reset();
  auto outcome = recover_now();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::RolledForward));
  ASSERT_EQ(commits_.size(), 2u);
  EXPECT_EQ(commits_[1], commits_[0]);
  EXPECT_FALSE(record().has_value());
}

TEST_F(JournalTest, ClearingTheRecordFailsAndTheNextRecoveryCommitsAgain) {
  write_file(file("a"), "old");
  std::string expected = broken_save_text();
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    // The break comes after the commit has returned, so only the clearing fails. The restored
    // record is still marked published and the recovery cannot tell that its commit was done,
    // which is why a commit step has to be safe to repeat.
    if (s == Step::Committed) break_saves();
  });
  restore_saves();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), expected);
  EXPECT_EQ(read_file(file("a")), "new");
  ASSERT_TRUE(record().has_value());
  auto outcome = recover_now();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::RolledForward));
  EXPECT_EQ(commits_.size(), 2u);
  EXPECT_FALSE(record().has_value());
}

TEST_F(JournalTest, SavingAReplanFailsAndTheRecordStillNamesThePreviousTemporaryFile) {
  write_file(file("a"), "old");
  std::string expected = broken_save_text();
  fs::path first_temp;
  // Re-planning stages a second temporary file and then saves a record that names it. When that
  // save fails, the record on disk still names the first one, so the first may be deleted only
  // after the new record is saved; otherwise a recovery would look for a file that is gone.
  auto r = write({{live::LiveFile{file("a")}, &to_new_}}, [&](Step s) {
    if (s == Step::JournalSaved) {
      first_temp = temps().at(0);
      write_file(file("a"), "someone else");
      break_saves();
    }
  });
  restore_saves();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), expected);
  auto rec = record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->files.at(0).staged, first_temp);
  EXPECT_TRUE(fs::exists(first_temp));
}

// ---- Recovery from records left behind ----

TEST_F(JournalTest, RecoveryOfAnUnpublishedRecord) {
  struct Case {
    const char* name;
    bool touch_a;        // someone else edited a
    bool a_as_planned;   // a already holds its planned bytes
    RecoveryOutcome want;
    const char* a_after;
  };
  // The content of a is compared with the digests of "old" and "new". "old" is untouched and
  // "edited" is someone else's, so neither proves a rename and the write is dropped. "new" is
  // taken as a file already in place, so the write is rolled forward despite the missing mark, and
  // c is then removed as planned.
  const Case cases[] = {
      {"targets unchanged", false, false, outcome_of(RecoveryOutcome::Kind::Discarded), "old"},
      {"a edited elsewhere", true, false, outcome_of(RecoveryOutcome::Kind::Abandoned), "edited"},
      {"a already as planned", false, true, outcome_of(RecoveryOutcome::Kind::RolledForward), "new"},
  };
  for (const auto& c : cases) {
    commits_.clear();
    write_file(file("a"), c.touch_a ? "edited" : c.a_as_planned ? "new" : "old");
    write_file(file("c"), "c old");
    auto temp_a = hand_staged("a", "new");
    put_record(Pending{.op = "switch",
                       .files = {PendingFile{file("a"), digest_of("old"), digest_of("new"), temp_a},
                                 PendingFile{file("c"), digest_of("c old"), std::nullopt, std::nullopt}},
                       .target = PendingTarget::pointer_to("p2"), .published = false});
    auto want = c.want;
    if (want.kind == RecoveryOutcome::Kind::Abandoned) want.paths = {file("a")};
    auto outcome = recover_now();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(*outcome, want) << c.name;
    EXPECT_EQ(read_file(file("a")), c.a_after) << c.name;
    bool rolled = want.rolled_forward();
    EXPECT_EQ(fs::exists(file("c")), !rolled) << c.name;
    EXPECT_EQ(commits_.size(), rolled ? 1u : 0u) << c.name;
    EXPECT_FALSE(fs::exists(temp_a)) << c.name;
    EXPECT_FALSE(record().has_value()) << c.name;
  }
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  // The child leaves through `_exit`, so it runs no exit handlers and flushes no buffers inherited
  // from the test. Waiting for it is essential: an ended child that has not been reaped still has
  // its process id and would look like a running writer.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// A write killed before its record was saved left temporary files that no record names; the
// recovery of a later record for the same files takes them away, whether it rolls the record
// forward or drops it, and leaves a running writer's alone.
TEST_F(JournalTest, RecoveryRemovesTheOrphanedTemporaryFilesOfAKilledWrite) {
  const std::string dead = std::to_string(ended_pid());
  const std::string running = std::to_string(::getppid());
  for (bool published : {false, true}) {
    SCOPED_TRACE(published);
    commits_.clear();
    fs::remove_all(tool_);
    write_file(file("a"), "old");
    write_file(file("c"), "c old");
    // One orphan belongs to a file to be replaced and one to a file to be removed, since leftovers
    // of both kinds must go. The third file differs from a's orphan only in naming the parent
    // process, which is still running, so the process id alone saves it.
    const std::vector<fs::path> orphans = {file("a.tmp." + dead + ".1700000000123456789.7"),
                                           file("c.tmp." + dead + ".1700000000123456789.8")};
    for (const auto& o : orphans) write_file(o, "partial");
    const fs::path someone_elses = file("a.tmp." + running + ".1700000000123456789.9");
    write_file(someone_elses, "being written");
    auto temp_a = hand_staged("a", "new");
    put_record(Pending{.op = "switch",
                       .files = {PendingFile{file("a"), digest_of("old"), digest_of("new"), temp_a},
                                 PendingFile{file("c"), digest_of("c old"), std::nullopt, std::nullopt}},
                       .target = PendingTarget::pointer_to("p2"), .published = published});
    auto outcome = recover_now();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, outcome_of(published ? RecoveryOutcome::Kind::RolledForward : RecoveryOutcome::Kind::Discarded));
    EXPECT_EQ(temps(), std::vector<fs::path>{someone_elses});
    EXPECT_EQ(read_file(file("a")), published ? "new" : "old");
  }
}

TEST_F(JournalTest, RollingForwardLeavesFilesWhoseTemporaryFileIsMissingOrWrong) {
  for (bool missing : {true, false}) {
    commits_.clear();
    write_file(file("a"), "old");
    write_file(file("b"), "b old");
    auto temp_a = hand_staged("a", "new");
    // These bytes do not hash to the planned digest of "bbb", so publishing them would put content
    // in place that nobody planned. The recovery skips b, still publishes a and commits, and
    // removes the unusable temporary file as well.
    auto temp_b = hand_staged("b", "not what was planned");
    if (missing) fs::remove(temp_b);
    put_record(Pending{.op = "switch",
                       .files = {PendingFile{file("a"), digest_of("old"), digest_of("new"), temp_a},
                                 PendingFile{file("b"), digest_of("b old"), digest_of("bbb"), temp_b}},
                       .target = PendingTarget::pointer_to("p2"),
                       .published = true});
    auto outcome = recover_now();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::RolledForwardExcept, {file("b")}));
    EXPECT_EQ(read_file(file("a")), "new");
    EXPECT_EQ(read_file(file("b")), "b old");
    EXPECT_EQ(commits_.size(), 1u);
    EXPECT_TRUE(temps().empty());
  }
}

// With no files there are no digests to judge by, so the published mark alone decides: without it
// the record is dropped uncommitted, with it the commit is run.
TEST_F(JournalTest, ARecordWithoutFiles) {
  put_record(Pending{.op = "apply", .files = {}, .target = PendingTarget::pointer_to("p2"), .published = false});
  auto outcome = recover_now();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::Discarded));
  EXPECT_TRUE(commits_.empty());

  put_record(Pending{.op = "apply", .files = {}, .target = PendingTarget::pointer_to("p2"), .published = true});
  outcome = recover_now();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, outcome_of(RecoveryOutcome::Kind::RolledForward));
  EXPECT_EQ(commits_.size(), 1u);
}

TEST_F(JournalTest, BeginProceedsAfterADiscardAndRefusesOnceAfterARollForward) {
  write_file(file("a"), "old");
  put_record(Pending{.op = "switch",
                     .files = {PendingFile{file("a"), digest_of("old"), digest_of("new"), hand_staged("a", "new")}},
                     .target = {}, .published = false});
  {
    // The inner scope drops `w` and with it the writer lock, which the next `begin` needs. A
    // discard left every target as it was, so the caller's view still holds and the new write may
    // go ahead without a refusal.
    auto w = AppWrite::begin(*db_, kApp);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_FALSE(record().has_value());
    EXPECT_EQ(read_file(file("a")), "old");
  }
  put_record(Pending{.op = "switch",
                     .files = {PendingFile{file("a"), digest_of("old"), digest_of("new"), hand_staged("a", "new")}},
                     .target = {},
                     .published = true});
  auto refused = AppWrite::begin(*db_, kApp);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key(), "live.recovered_before_write");
  EXPECT_EQ(read_file(file("a")), "new");
  auto w = AppWrite::begin(*db_, kApp);
  ASSERT_TRUE(w.has_value());
  // The write itself goes through the same lock it holds.
  auto r = w->run("switch", std::vector<FileChange>{{live::LiveFile{file("a")}, &to_b_}}, PendingTarget{});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(read_file(file("a")), "bbb");
}

TEST_F(JournalTest, OutcomesHaveTheirDebugForm) {
  EXPECT_EQ(outcome_of(RecoveryOutcome::Kind::Discarded).debug(), "Discarded");
  EXPECT_EQ(outcome_of(RecoveryOutcome::Kind::RolledForward).debug(), "RolledForward");
  EXPECT_EQ(outcome_of(RecoveryOutcome::Kind::Abandoned, {"/a", "/b \"q\""}).debug(),
            "Abandoned { paths: [\"/a\", \"/b \\\"q\\\"\"] }");
}

// ---- Committing a target ----

TEST_F(JournalTest, APointerOnlyTargetChangesSettingsAndDatabaseButNotTheLiveState) {
  ASSERT_TRUE(db_->save_provider(AppType::Codex, named_provider("p9")).has_value());
  ASSERT_TRUE(commit_target(*db_, dir_, "codex", PendingTarget::pointer_to("p9")).has_value());
  EXPECT_EQ(settings::get_current_provider(AppType::Codex), "p9");
  EXPECT_EQ(db_->get_current_provider(AppType::Codex).value(), "p9");
  EXPECT_FALSE(fs::exists(dir_ / "live-state.json"));
}

// The record is cleared right after the commit: its database steps are flushed as they commit,
// whatever the connection's everyday level.
TEST_F(JournalTest, TheDatabaseStepsOfACommitAreDurable) {
  ASSERT_TRUE(db_->save_provider(AppType::Codex, named_provider("p9")).has_value());
  // Asks the database's own connection, because SQLite keeps `synchronous` per connection and
  // another one would not show the change. 1 is NORMAL and 2 is FULL; -1 marks a failed query,
  // which no expectation accepts.
  auto level = [&]() -> std::int64_t {
    auto conn = database::lock_recovering(*db_);
    if (!conn) return -1;
    auto st = (*conn)->prepare("PRAGMA synchronous");
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0).value_or(-1);
  };
  ASSERT_EQ(level(), 1);
  std::map<Step, std::int64_t> seen;
  StepObserver observer = [&](Step step) { seen[step] = level(); };
  ModeState proxy;
  proxy.mode = Mode::Proxy;
  proxy.proxy_route = "p9";
  PendingTarget target = PendingTarget::pointer_to("p9");
  target.state = proxy;
  ASSERT_TRUE(commit_target(*db_, dir_, "codex", target, observer).has_value());
  // The level is already 2 at the first step, before the pointer reaches the database, and stays
  // there through the proxy flags. The check after the call shows that it is put back, so ordinary
  // writes do not go on paying for the extra flushes.
  EXPECT_EQ(seen, (std::map<Step, std::int64_t>{{Step::CommitSettings, 2},
                                                 {Step::CommitDatabase, 2},
                                                 {Step::CommitLiveState, 2},
                                                 {Step::CommitProxyFlags, 2}}));
  EXPECT_EQ(level(), 1);
}

// Claude Desktop stores a mode but has no proxy row, so its commit must leave the flags of the
// other tools alone. For codex only the first flag follows the mode: (false, true) becomes (true,
// true) and then (false, true) again, with failover kept throughout.
TEST_F(JournalTest, ModeStatesMoveTheProxySwitchOfToolsWithAProxyRowOnly) {
  ASSERT_TRUE(db_->set_proxy_flags_sync(AppType::Codex, false, true).has_value());
  std::map<AppType, std::pair<bool, bool>> before;
  for (AppType app : {AppType::Claude, AppType::Gemini, AppType::GrokBuild}) before[app] = db_->get_proxy_flags_sync(app);

  ModeState proxy;
  proxy.mode = Mode::Proxy;
  proxy.attached = true;
  proxy.proxy_route = "p1";
  ASSERT_TRUE(commit_target(*db_, dir_, "claude-desktop", PendingTarget::mode(proxy)).has_value());
  for (auto [app, flags] : before) EXPECT_EQ(db_->get_proxy_flags_sync(app), flags) << as_str(app);
  EXPECT_EQ(db_->get_proxy_flags_sync(AppType::Codex), std::make_pair(false, true));
  EXPECT_EQ(state::mode_state(dir_, "claude-desktop").value(), proxy);

  ASSERT_TRUE(commit_target(*db_, dir_, "codex", PendingTarget::mode(proxy)).has_value());
  EXPECT_EQ(db_->get_proxy_flags_sync(AppType::Codex), std::make_pair(true, true));
  ASSERT_TRUE(commit_target(*db_, dir_, "codex", PendingTarget::mode(ModeState{})).has_value());  // no mode: not proxy
  EXPECT_EQ(db_->get_proxy_flags_sync(AppType::Codex), std::make_pair(false, true));
}

// A proxy row whose flags cannot be read fails the commit's last step and is left as stored: the
// user's failover is never written back as off.
TEST_F(JournalTest, AProxyRowThatCannotBeReadIsNotWrittenOver) {
  // Reads the raw columns as text, because the normal flag reader is expected to fail on this row
  // and could not show that it was left as stored.
  auto stored = [&] {
    auto conn = database::lock_recovering(*db_);
    if (!conn) return std::string("-");
    auto st = (*conn)->prepare("SELECT enabled || ',' || auto_failover_enabled FROM proxy_config WHERE app_type = 'codex'");
    if (!st || !st->step().value_or(false)) return std::string("-");
    return st->text(0).value_or("-");
  };
  {
    // The block releases the connection before `commit_target` needs it. The value is 2 to the
    // power of 32, whose low 32 bits are all zero, so a reader that silently narrowed it would
    // report the proxy as off instead of failing.
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    // Out of the flag's range: the read fails as a damaged row or a failing query would.
    ASSERT_TRUE((*conn)->execute_batch("UPDATE proxy_config SET enabled = 4294967296, auto_failover_enabled = 1 "
                                       "WHERE app_type = 'codex'").has_value());
  }
  ModeState proxy;
  proxy.mode = Mode::Proxy;
  proxy.proxy_route = "p1";
  auto r = commit_target(*db_, dir_, "codex", PendingTarget::mode(proxy));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::Database>()) << r.error().to_string();
  EXPECT_EQ(stored(), "4294967296,1");
}

TEST_F(JournalTest, CommittingDropsEveryEmptyToolRecord) {
  // Three records with different fates: claude is empty and goes although the commit is for
  // gemini, gemini loses its "direct" because the new state has no mode, and codex must keep what
  // it has.
  home_.write(".vantrel/vevodaz/live-state.json",
              R"({"apps":{"claude":{},"gemini":{"mode":"direct"},"codex":{"mode":"proxy","kept":1}}})");
  PendingTarget t;
  t.state = ModeState{};
  t.written = Written{};
  t.written->tables = {"model_providers.x"};
  t.stack = StackState{};
  t.stack->enabled = true;
  t.stack->members = {"m"};
  t.stack->keys = {{"k", "m"}};
  ASSERT_TRUE(commit_target(*db_, dir_, "gemini", t).has_value());
  auto doc = state::load(dir_).value();
  EXPECT_FALSE(doc.apps.contains("claude"));
  ASSERT_TRUE(doc.apps.contains("gemini"));
  EXPECT_EQ(doc.apps.at("gemini").mode, std::nullopt);
  EXPECT_EQ(doc.apps.at("gemini").written, t.written);
  EXPECT_EQ(doc.apps.at("gemini").stack, *t.stack);
  EXPECT_EQ(doc.apps.at("codex").mode, Mode::Proxy);

  // A state that empties the record removes it.
  PendingTarget clear;
  clear.state = ModeState{};
  clear.written = Written{};
  clear.stack = StackState{};
  ASSERT_TRUE(commit_target(*db_, dir_, "gemini", clear).has_value());
  // `written` present but empty still counts as recorded.
  EXPECT_TRUE(state::load(dir_).value().apps.contains("gemini"));
}

TEST_F(JournalTest, HasPendingIsFalseWithoutARecordAndForAnUnreadableFile) {
  // `has_pending` takes no folder and looks in `state::engine_dir()`, the same place as `dir_`, so
  // it sees what `put_record` saved. A folder in place of the file, further down, makes the read
  // fail, and that counts as nothing pending.
  EXPECT_FALSE(has_pending(kApp));
  put_record(Pending{.op = "x", .files = {}, .target = {}, .published = false});
  EXPECT_TRUE(has_pending(kApp));
  EXPECT_FALSE(has_pending("codex"));
  fs::remove(dir_ / "live-state.json");
  fs::create_directories(dir_ / "live-state.json");
  EXPECT_FALSE(has_pending(kApp));
}

// The sweep of the engine folder (run before every recovery) never takes the temporary file of a
// file that an unfinished write still names, whichever tool's write it is: that write's recovery
// publishes it (the Codex login stash, staged beside live-state.json). A stray one of a file no
// record names goes.
TEST_F(JournalTest, TheEngineFolderSweepKeepsTheTemporaryFilesAnUnfinishedWriteNames) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  fs::create_directories(dir_);
  const fs::path stash = dir_ / "codex-login-stash.json";
  const fs::path staged = dir_ / fmt::format("codex-login-stash.json.tmp.{}.1700000000000000001.1", dead);
  const fs::path stray = dir_ / fmt::format("live-state.json.tmp.{}.1700000000000000002.2", dead);
  std::ofstream(staged) << "{\"logins\": {}}";
  std::ofstream(stray) << "{}";
  // Both temporary files carry the id of an ended process, so only the record separates them. It
  // is saved for codex rather than the fixture's tool, since the sweep has to respect the records
  // of all tools. The stash has no old digest because it does not exist yet.
  Pending pending{.op = "switch",
                  .files = {PendingFile{stash, std::nullopt, live::sha256_hex("{\"logins\": {}}"), staged}},
                  .target = PendingTarget::pointer_to("p1"),
                  .published = true};
  ASSERT_TRUE(state::set_pending(dir_, "codex", pending).has_value());

  EXPECT_EQ(sweep_engine_dir_temps(dir_), std::vector<fs::path>{stray});
  EXPECT_TRUE(fs::exists(staged));

  // Once the record is gone, so is the file it named.
  ASSERT_TRUE(state::set_pending(dir_, "codex", std::nullopt).has_value());
  EXPECT_EQ(sweep_engine_dir_temps(dir_), std::vector<fs::path>{staged});
}

}  // namespace
}  // namespace vevodaz::mode::operation
