/*
 * Runs backups, their naming and their trimming against real files in a temporary home folder.
 * Trimming tests plant files with chosen ages through the fixture's put, call the cleanup directly
 * and compare the names left in the folder. Others open a real database and inspect the copy, or
 * make the backup impossible and check that migration goes on. Where a failure is only logged, the
 * captured log records are counted, so changing those message texts or log targets breaks the
 * tests.
 */
#include <sys/stat.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "testing/failing_dir_reader.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::database {
namespace {

namespace fs = std::filesystem;
using test::scalar;

class BackupTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path folder() const { return test::db_path().parent_path() / "backups"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder yields an empty set instead of an exception.
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  // A file in the backups folder with a modification time `age` seconds in the past.
  void put(const std::string& name, int age, std::size_t size = 10) {
    fs::create_directories(folder());
    home_.write(fs::relative(folder() / name, home_.path()), std::string(size, 'x'));
    // Trimming orders by modification time, so ages are set explicitly; files written in quick
    // succession could otherwise tie.
    fs::last_write_time(folder() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
};

TEST_F(BackupTest, BackupIsAVerifiedPrivateCopyWithTheTimestampName) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  auto first = (*db)->backup_database_file();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  auto name = (*first)->filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(db_backup_\d{8}_\d{6}\.db)"))) << name;
  EXPECT_EQ((*first)->parent_path(), folder());
  EXPECT_EQ(::vevodaz::testing::file_mode(**first), 0600u);
  EXPECT_EQ(::vevodaz::testing::file_mode(folder()), 0700u);
  auto copy = test::open_plain(**first);
  EXPECT_EQ(scalar(copy, "PRAGMA quick_check"), "ok");
  // A fixed count of the rows a newly initialised database holds; it has to change whenever that
  // number does.
  EXPECT_EQ(scalar(copy, "SELECT COUNT(*) FROM model_pricing"), "243");
  // No temporary file is left behind.
  for (const auto& n : names()) EXPECT_FALSE(n.starts_with(".vevodaz-backup-")) << n;
}

TEST_F(BackupTest, NamesTakenWithinOneSecondGetACounter) {
  fs::create_directories(folder());
  // Carried across the first two calls: it is 1 after the first, so the second starts at "_1"
  // without trying the plain name again.
  std::uint32_t counter = 0;
  auto a = Database::next_available_backup_path(folder(), "db_backup_20250101_000000", counter);
  EXPECT_EQ(a.filename(), "db_backup_20250101_000000.db");
  home_.write(fs::relative(a, home_.path()), "x");
  auto b = Database::next_available_backup_path(folder(), "db_backup_20250101_000000", counter);
  EXPECT_EQ(b.filename(), "db_backup_20250101_000000_1.db");
  home_.write(fs::relative(b, home_.path()), "x");
  // Starting over from 0 walks past both existing files and lands on "_2".
  counter = 0;
  EXPECT_EQ(Database::next_available_backup_path(folder(), "db_backup_20250101_000000", counter).filename(),
            "db_backup_20250101_000000_2.db");
}

TEST_F(BackupTest, NoDatabaseFileMeansNoBackup) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  // The open connection survives the removal on Linux, so it is the check of the path that ends
  // the backup, before any folder is made.
  fs::remove(test::db_path());
  auto r = (*db)->backup_database_file();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(BackupTest, RetentionKeepsTheNewestAndTouchesNothingElse) {
  struct Case {
    const char* name;
    BackupRetention retention;
    std::size_t big;  // size of each backup
    std::set<std::string> remaining_backups;
  };
  const std::set<std::string> all = {"b01.db", "b02.db", "b03.db", "b04.db", "b05.db", "b06.db",
                                     "b07.db", "b08.db", "b09.db", "b10.db", "b11.db", "b12.db"};
  // Drops the two oldest of twelve, b01 and b02.
  std::set<std::string> newest_ten(std::next(all.begin(), 2), all.end());
  // In the size case two backups of 600 KB make 1228800 bytes, above the 1048576 of a 1 MB cap, so
  // just one can stay although the count limit is ten.
  std::vector<Case> cases = {
      {"defaults keep ten", {}, 10, newest_ten},
      {"zero keeps one", {0, std::nullopt}, 10, {"b12.db"}},
      {"size cap", {std::nullopt, 1}, 600 * 1024, {"b12.db"}},
      {"within limits", {20, 100}, 10, all},
  };
  // Near misses of the ".db" extension. They are older than the backups, so a looser match would
  // delete them first.
  const std::set<std::string> others = {"x.DB", "y.db.bak", "notes.txt", "db_backup_x.db-wal"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::vevodaz::testing::TempHome home;
    int age = 1000;
    // Ages run from 1000 seconds for b01 down to 989 for b12, so name order is also age order.
    for (const auto& n : all) put(n, age--, c.big);  // b01 oldest
    for (const auto& n : others) put(n, 5000);
    put("b01.db-shm", 5000);
    Database::cleanup_db_backups(folder(), {}, c.retention);
    std::set<std::string> expected = c.remaining_backups;
    expected.insert(others.begin(), others.end());
    // A side file goes together with its backup, so it is expected only where b01.db survives.
    if (c.remaining_backups.contains("b01.db")) expected.insert("b01.db-shm");
    EXPECT_EQ(names(), expected);
  }
}

// An entry of the folder that cannot be read is passed over; pruning goes on with the rest.
TEST_F(BackupTest, PruningReadsPastEntriesThatCannotBeRead) {
  for (int i = 1; i <= 5; ++i) put("b" + std::to_string(i) + ".db", 100 - i);  // b1 oldest
  ::vevodaz::testing::FailingDirReader reader;
  reader.fail_every_other();
  ::vevodaz::testing::LogCapture logs;
  Database::cleanup_db_backups(folder(), {}, BackupRetention{2, std::nullopt});
  // Guards against a vacuous pass: the reader must really have failed at least once.
  EXPECT_GT(reader.failures(), 0);
  EXPECT_EQ(names(), (std::set<std::string>{"b4.db", "b5.db"}));
  int warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message.find("个条目读不出来，已跳过") != std::string::npos;
  // The unreadable entries are reported as one total per cleanup, not one warning each.
  EXPECT_EQ(warnings, 1);
}

TEST_F(BackupTest, SparedAndUnremovableCandidatesAreSkipped) {
  ::vevodaz::testing::LogCapture logs;
  put("a.db", 300);
  fs::create_directories(folder() / "dir.db");  // a folder with the extension: cannot be unlinked
  fs::last_write_time(folder() / "dir.db", fs::file_time_type::clock::now() - std::chrono::seconds(400));
  put("b.db", 200);
  put("c.db", 100);
  put("d.db", 50);
  // Oldest first: dir.db fails to unlink, a.db is spared, b.db and c.db go, and d.db is the
  // newest. Three entries remain although the limit is 1, because skipped ones are not counted as
  // removed.
  Database::cleanup_db_backups(folder(), {folder() / "a.db"}, BackupRetention{1, std::nullopt});
  EXPECT_EQ(names(), (std::set<std::string>{"a.db", "dir.db", "d.db"}));
  int warnings = 0;
  for (const auto& r : logs.records()) {
    warnings += r.target == "vevodaz_lib::database::backup" && r.message.starts_with("删除旧数据库备份失败 ");
  }
  // Only dir.db warns; passing over a spared backup is silent.
  EXPECT_EQ(warnings, 1);
}

TEST_F(BackupTest, PreMigrationBackupFailureStillMigrates) {
  auto path = test::db_path();
  test::load_fixture("v26_skill_hosts.sql", path);
  // The backups folder cannot be created: a file stands in its place.
  home_.write(fs::relative(path.parent_path() / "backups", home_.path()), "not a folder");
  ::vevodaz::testing::LogCapture logs;
  auto db = Database::init();
  // The failed backup must not stop initialisation, and the version below shows that the migration
  // really ran.
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto conn = test::open_plain(path);
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "27");
  int warnings = 0;
  for (const auto& r : logs.records()) {
    warnings += r.target == "vevodaz_lib::database" && r.message.starts_with("Pre-migration backup failed, continuing migration: IO 错误: ");
  }
  EXPECT_EQ(warnings, 1);
}

// Covers the accepting branch only, with an empty in-memory database; it needs no files and so no
// fixture.
TEST(BackupIntegrity, QuickCheckMustAnswerOk) {
  auto conn = test::open_plain(":memory:");
  EXPECT_TRUE(Database::validate_sqlite_integrity(conn).has_value());
}

}  // namespace
}  // namespace vevodaz::database
