/*
 * Tests the live engine against real files in a temporary home and real threads. Reading and
 * planning are checked through the results they return, including refusals that must leave the
 * file and the backup directory untouched. The backup tests call ensure_first_write_backup several
 * times on one engine directory, so each step relies on the markers left by the ones before it.
 * The lock tests use the process-wide table, so every guard they take must be gone when they end.
 */
#include "engine/live/engine.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/live/patch/json.h"
#include "engine/live/patch/whole_file.h"
#include "testing/temp_home.h"

namespace vevodaz::live {
namespace {

using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;
namespace fs = std::filesystem;

// backup_dir repeats the layout that ensure_first_write_backup builds below its engine directory;
// the two must change together.
class LiveEngineTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path engine_dir() const { return home_.path() / ".vantrel" / "vevodaz"; }
  fs::path backup_dir() const { return engine_dir() / "backups" / "live-first-write"; }
};

// The digest of empty bytes is a real digest, while absent bytes have none; that difference is how
// a plan tells an empty file from a missing one.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(std::nullopt), std::nullopt);
  EXPECT_EQ(digest(std::string_view("abc")), sha256_hex("abc"));
}

TEST_F(LiveEngineTest, ReadCurrent) {
  // The explicit length of 5 keeps the NUL and the "x" after it; a plain C string would stop after
  // 3 bytes. The read must return all 5.
  auto file = home_.write("a/settings.json", std::string("{}\n\0x", 5));
  fs::create_directories(home_.path() / "dir");

  auto present = read_current(file);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, std::optional<std::string>(std::string("{}\n\0x", 5)));

  auto missing = read_current(home_.path() / "a" / "missing.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  // The two paths fail at different steps: a directory can be opened but not read, and a child of
  // a regular file cannot be opened. Neither may be taken for a missing file.
  for (const fs::path& bad : {home_.path() / "dir", file / "child"}) {
    auto r = read_current(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    ASSERT_TRUE(r.error().is<LiveWriteError::Io>());
    EXPECT_EQ(*r.error().path(), bad);
    EXPECT_NE(r.error().to_app_error().to_string().find(bad.string()), std::string::npos);
  }
}

// Walks through the four combinations of a file being absent or present before and after the plan.
TEST_F(LiveEngineTest, PlanFrom) {
  JsonPatch set_env;
  set_env.set.push_back({KeyPath{"env", "K"}, "v"});
  const auto file = LiveFile::private_file(home_.path() / ".claude" / "settings.json");
  EXPECT_TRUE(file.is_private);

  // Without a current file pre is absent and planned is a digest, so the plan is not a no-op.
  auto created = plan_from(file, set_env, std::nullopt);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->file, file);
  EXPECT_EQ(created->pre, std::nullopt);
  EXPECT_EQ(created->current, std::nullopt);
  ASSERT_TRUE(created->content.has_value());
  EXPECT_EQ(created->planned, sha256_hex(*created->content));
  EXPECT_FALSE(created->is_noop());

  // Absent before and after: both digests are nullopt and compare equal, which makes this a no-op.
  auto absent_stays_absent = plan_from(file, WholeFile(std::nullopt), std::nullopt);
  ASSERT_TRUE(absent_stays_absent.has_value());
  EXPECT_EQ(absent_stays_absent->planned, std::nullopt);
  EXPECT_TRUE(absent_stays_absent->is_noop());

  // These bytes must match the patch's output exactly, down to the indent and the missing final
  // line feed, since a no-op is decided by digest and not by JSON meaning.
  const std::string same = "{\n  \"env\": {\n    \"K\": \"v\"\n  }\n}";
  auto unchanged = plan_from(file, set_env, same);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->pre, sha256_hex(same));
  EXPECT_EQ(unchanged->current, same);
  EXPECT_TRUE(unchanged->is_noop());

  // A removal has a digest before and none after, so it counts as a change although it has no
  // content.
  auto removal = plan_from(file, WholeFile(std::nullopt), same);
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->content, std::nullopt);
  EXPECT_FALSE(removal->is_noop());
}

// A file that is not UTF-8, not JSON, of the wrong root type, or that changed since planning is
// refused by planning; the file keeps its bytes and no backup is taken.
TEST_F(LiveEngineTest, RefusedPlansLeaveTheFileAlone) {
  JsonPatch set_env;
  set_env.set.push_back({KeyPath{"env", "K"}, "v"});
  // Expects the digest of "{}" on disk, while its case below holds other bytes; the refusal
  // therefore comes from the guard and not from the new content.
  Guarded planned_from_other_bytes(sha256_hex("{}"), std::string("{\"new\": 1}"));
  struct Case {
    std::string bytes;
    const LivePatch* patch;
    std::string_view key;
  };
  // In order: invalid UTF-8, truncated JSON, an array as root, an array where "env" should be an
  // object, and bytes the guard does not expect. An empty key stands for an error that carries no
  // key.
  const Case cases[] = {
      {"{\"a\": \"\xFF\xFE\"}", &set_env, "live.parse_error"},
      {"{\"a\": 1", &set_env, "live.parse_error"},
      {"[{\"env\": {}}]", &set_env, "live.shape_error"},
      {"{\"env\": []}", &set_env, "live.shape_error"},
      {"{\"changed\": true}", &planned_from_other_bytes, ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same path, so the file is read anew before it is planned.
    auto path = home_.write(".claude/settings.json", c.bytes);
    auto current = read_current(path);
    ASSERT_TRUE(current.has_value());
    auto plan = plan_from(LiveFile{path}, *c.patch, *current);
    ASSERT_FALSE(plan.has_value()) << c.bytes;
    EXPECT_EQ(plan.error().to_app_error().key(), c.key) << c.bytes;
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_FALSE(fs::exists(backup_dir()));
  }
}

TEST_F(LiveEngineTest, FirstWriteBackupIsTakenOnce) {
  // The path is fixed and outside the temporary home because the key is a hash of its text: the
  // expected 46812046ba14 holds only for this exact string. The file need not exist, since the
  // bytes are passed in.
  const fs::path live = "/etc/fixed/settings.json";
  const auto copy = backup_dir() / "46812046ba14-settings.json";
  const auto marker = backup_dir() / "46812046ba14-settings.json.source";

  ASSERT_TRUE(ensure_first_write_backup(engine_dir(), live, std::string_view("{\"original\": true}\n")).has_value());
  EXPECT_EQ(read_file(copy), "{\"original\": true}\n");
  EXPECT_EQ(file_mode(copy), 0600u);
  EXPECT_EQ(read_file(marker), "/etc/fixed/settings.json");
  EXPECT_EQ(file_mode(marker), 0600u);

  // Later writes never refresh it: it keeps what the user had before the engine's first change.
  ASSERT_TRUE(ensure_first_write_backup(engine_dir(), live, std::string_view("{\"engine\": 1}")).has_value());
  EXPECT_EQ(read_file(copy), "{\"original\": true}\n");

  // The same file name elsewhere gets its own backup.
  ASSERT_TRUE(ensure_first_write_backup(engine_dir(), "/other/dir/settings.json", std::string_view("other")).has_value());
  EXPECT_EQ(read_file(backup_dir() / "06cd4a2e1080-settings.json"), "other");

  // A file that did not exist leaves only the marker, and the file the engine then creates is
  // never backed up.
  const fs::path fresh = home_.path() / ".gemini" / ".env";
  // The temporary home has no fixed path, so this key is computed the way the engine does it.
  auto key = sha256_hex(fresh.string()).substr(0, 12);
  ASSERT_TRUE(ensure_first_write_backup(engine_dir(), fresh, std::nullopt).has_value());
  EXPECT_TRUE(fs::exists(backup_dir() / (key + "-.env.source")));
  EXPECT_FALSE(fs::exists(backup_dir() / (key + "-.env")));
  // The marker from the call above already exists, so these bytes are ignored even though no copy
  // was ever made.
  ASSERT_TRUE(ensure_first_write_backup(engine_dir(), fresh, std::string_view("A=1\n")).has_value());
  EXPECT_FALSE(fs::exists(backup_dir() / (key + "-.env")));

  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(backup_dir())) ++entries;
  // Two entries for /etc/fixed, two for /other/dir, and one marker for the .env file.
  EXPECT_EQ(entries, 5u);  // no temporary files left behind
}

TEST_F(LiveEngineTest, FirstWriteBackupReportsWriteFailure) {
  // The engine directory cannot be created under a regular file.
  auto blocker = home_.write("blocker", "x");
  auto r = ensure_first_write_backup(blocker / "vevodaz", "/etc/fixed/settings.json", std::string_view("{}"));
  EXPECT_FALSE(r.has_value());
}

TEST(LockAppTest, OneWriterPerTool) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  // Four threads take the same lock 200 times each, 800 times in all. fetch_add returns the
  // earlier count, so anything but 0 means another thread was inside. The counters are atomic so
  // that the check itself has no data race if the lock fails.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto guard = lock_app("codex");
        if (inside.fetch_add(1) != 0) overlap = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
}

TEST(LockAppTest, WaitsForTheSameToolOnly) {
  // Held in an optional so that the moved-from guard can be destroyed at a chosen point below.
  std::optional<AppWriteGuard> codex(lock_app("codex"));
  EXPECT_EQ(codex->app(), "codex");

  // Asks by AppType, which shows that both overloads lock the same name. The temporary guard
  // releases the lock when the lambda returns.
  auto waiter = std::async(std::launch::async, [] { return lock_app(AppType::Codex).app(); });
  // Another tool is not delayed while "codex" is held.
  auto claude = std::async(std::launch::async, [] { return lock_app("claude").app(); });
  ASSERT_EQ(claude.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(claude.get(), "claude");
  // A timeout is the expected result here: the waiter must still be blocked. The 10 second waits
  // are only upper bounds and return as soon as the task is done.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  // A moved guard still holds the lock; releasing the last owner lets the waiter in.
  AppWriteGuard moved(std::move(*codex));
  // Destroys the guard that was moved from; it no longer owns the name, so the waiter must stay
  // blocked.
  codex.reset();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  { AppWriteGuard released(std::move(moved)); }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "codex");
}

}  // namespace
}  // namespace vevodaz::live
