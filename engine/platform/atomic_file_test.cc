/*
 * Exercises whole-file replacement against real files in a folder "d" under a temporary home,
 * checking contents, permission bits, links and reported errors. Most tests go through
 * `replace_file`; the ones that must see or change something between staging and renaming call
 * `stage_file` and then `commit_file` or `discard_file` themselves. Names, clock readings and
 * counter values are injected through the options where a test has to predict a temporary file's
 * name. Listing the folder afterwards is how leftovers are caught, so a stray file there fails a
 * test even when the target's content is right.
 */
#include "engine/platform/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

// Sets the umask for one scope. The mask belongs to the whole process and `umask()` returns the
// previous one, which the destructor puts back even when a failed ASSERT returns from the test
// early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Dot files are listed too, since a directory iterator skips just "." and "..", so a hidden
// temporary file cannot go unnoticed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class AtomicFileTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / "d"; }
  // Takes a name relative to "d" and gives the file exactly `mode`: the chmod is needed because
  // bits requested at creation would be cut by the umask.
  fs::path put(const char* name, std::string_view bytes, mode_t mode) const {
    fs::path p = home_.write(fs::path("d") / name, bytes);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
};

// Looks at each write twice: inside `on_temp_created`, while the temporary file is still empty,
// and after the rename, when the final bits must be in place.
TEST_F(AtomicFileTest, FinalModeAndModeWhileWritten) {
  struct Case {
    const char* name;
    // Bits of a file already at the path; empty means the write creates the file.
    std::optional<mode_t> existing;
    std::optional<mode_t> mode;
    mode_t umask;
    mode_t final_mode;
  };
  // The masks are picked so that wrong handling shows. A new file under 027 gets 0666 & ~027 =
  // 0640. The kept 0604 and the explicit 0640 would both shrink to 0600 if the umask of 077 were
  // applied to them.
  const Case cases[] = {
      {"explicit 0600 over a public file", 0644, 0600, 022, 0600},
      {"explicit 0640 ignores a strict umask", std::nullopt, 0640, 077, 0640},
      {"explicit 0644 on a new file", std::nullopt, 0644, 022, 0644},
      {"existing bits kept", 0604, std::nullopt, 077, 0604},
      {"new file: 0666 less the umask", std::nullopt, std::nullopt, 027, 0640},
      {"new file under umask 0", std::nullopt, std::nullopt, 0, 0666},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(i++);
    fs::create_directories(dir());
    if (c.existing) put(name.c_str(), "old", *c.existing);
    ScopedUmask mask(c.umask);
    // A value the check for 0600 cannot accept, so the test also fails if the callback is never
    // called; "unset" below does the same for the content.
    mode_t while_written = 07777;
    std::string bytes_at_creation = "unset";
    AtomicFileOptions options;
    options.mode = c.mode;
    options.on_temp_created = [&](const fs::path& temp) {
      while_written = file_mode(temp);
      bytes_at_creation = read_file(temp).value_or("unreadable");
    };
    auto r = replace_file(dir() / name, "new", options);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(while_written, 0600u);
    EXPECT_EQ(bytes_at_creation, "");
    EXPECT_EQ(read_file(dir() / name), "new");
    EXPECT_EQ(file_mode(dir() / name), c.final_mode);
  }
  // Every case writes its own name, f0 to f5, so one leftover temporary file would push the count
  // above six.
  EXPECT_EQ(names_in(dir()).size(), std::size(cases));
}

// Names another writer already holds are never opened, truncated or removed; the next name is
// tried, 16 in all.
TEST_F(AtomicFileTest, TakenTemporaryNamesAreLeftAlone) {
  fs::create_directories(dir());
  // A private counter starting at a known value lets the test occupy the exact names the next
  // attempts will ask for.
  std::atomic<std::uint64_t> counter{0};
  AtomicFileOptions options;
  options.counter = &counter;
  options.temp_name = [](std::string_view name, std::uint64_t n) { return fmt::format(".{}.{}.tmp", name, n); };
  const fs::path outside = home_.write("outside", "keep");
  struct Case {
    int taken;
    bool ok;
  };
  // With 15 names taken, attempts 1500 to 1514 collide and the sixteenth, 1515, succeeds. With 16
  // taken, 1600 to 1615 all exist and the write gives up.
  for (const Case c : {Case{1, true}, Case{15, true}, Case{16, false}}) {
    SCOPED_TRACE(c.taken);
    const std::uint64_t start = 100 * static_cast<std::uint64_t>(c.taken);
    counter = start;
    std::vector<fs::path> taken;
    for (int k = 0; k < c.taken; ++k) {
      // Must spell the name just as the `temp_name` lambda does for "a.json", or nothing would
      // collide.
      fs::path t = dir() / fmt::format(".a.json.{}.tmp", start + k);
      // Half of them are links planted at the name: never followed.
      if (k % 2) {
        fs::create_symlink(outside, t);
      } else {
        home_.write(t.lexically_relative(home_.path()), "in flight");
      }
      taken.push_back(t);
    }
    auto r = replace_file(dir() / "a.json", "new", options);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(dir() / "a.json"), "new");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().step, FileWriteStep::CreateTemp);
      // The error carries the last name tried, here the one with counter value 1615.
      EXPECT_EQ(r.error().path, taken.back());
      EXPECT_EQ(r.error().code, std::errc::file_exists);
    }
    for (int k = 0; k < c.taken; ++k) {
      // `is_symlink` examines the link itself; reading through it would show the content of
      // `outside` instead.
      if (k % 2) {
        EXPECT_TRUE(fs::is_symlink(taken[k]));
      } else {
        EXPECT_EQ(read_file(taken[k]), "in flight");
      }
      // Removing a link leaves its destination alone, so the check of `outside` below still
      // reflects what the write did.
      fs::remove(taken[k]);
    }
    EXPECT_EQ(read_file(outside), "keep");
  }
}

// Writers of one file in one process never disturb each other: every write succeeds and the
// result is one writer's whole content.
TEST_F(AtomicFileTest, ConcurrentWritersOfOneFile) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  AtomicFileOptions options;
  options.durable = false;  // the rename race is the point here, not the disk
  // Every writer takes the same clock and a fresh process-wide counter value, as two writers with
  // a coarse clock would.
  options.clock = [] { return std::uint64_t{5}; };
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each writer has its own letter and length, e.g. writer 3 writes 1003 times 'd', so a mix
      // of two writers' content would show up as differing letters.
      const std::string bytes(1000 + t, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        // Failures are counted atomically and asserted after the joins. The options are shared by
        // all threads, which works because they are passed as const and the clock lambda holds no
        // state.
        if (!replace_file(dir() / "shared.json", bytes, options)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = read_file(dir() / "shared.json");
  ASSERT_TRUE(got.has_value());
  // Stops the test before the next check indexes the first byte of an empty string.
  ASSERT_GE(got->size(), 1000u);
  EXPECT_EQ(*got, std::string(got->size(), (*got)[0]));
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"shared.json"});
}

TEST_F(AtomicFileTest, LinksFollowedOrReplaced) {
  fs::create_directories(dir() / "real");
  const fs::path real = put("real/f.json", "old", 0640);
  // Both link texts are relative, so they resolve from the folder holding the link: chain.json
  // leads to link.json, then to real/f.json.
  fs::create_symlink("real/f.json", dir() / "link.json");
  fs::create_symlink("link.json", dir() / "chain.json");

  ASSERT_TRUE(replace_file(dir() / "chain.json", "through chain").has_value());
  EXPECT_TRUE(fs::is_symlink(dir() / "chain.json"));
  EXPECT_TRUE(fs::is_symlink(dir() / "link.json"));
  EXPECT_EQ(read_file(real), "through chain");
  EXPECT_EQ(file_mode(real), 0640u);
  // The temporary file is made beside the file finally replaced, so this is the folder where a
  // leftover would be.
  EXPECT_EQ(names_in(dir() / "real"), std::set<std::string>{"f.json"});

  AtomicFileOptions replace;
  replace.links = LinkPolicy::ReplaceLink;
  replace.mode = 0600;
  ASSERT_TRUE(replace_file(dir() / "link.json", "own file", replace).has_value());
  EXPECT_FALSE(fs::is_symlink(dir() / "link.json"));
  EXPECT_EQ(read_file(dir() / "link.json"), "own file");
  EXPECT_EQ(file_mode(dir() / "link.json"), 0600u);
  EXPECT_EQ(read_file(real), "through chain");

  // Two links naming each other never reach a file. The walk gives up, reports `link_loop` and
  // keeps the original path as target, so the commit turns loop-a into a regular file.
  fs::create_symlink("loop-b", dir() / "loop-a");
  fs::create_symlink("loop-a", dir() / "loop-b");
  auto staged = stage_file(dir() / "loop-a", "x");
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  EXPECT_TRUE(staged->link_loop);
  EXPECT_EQ(staged->target, dir() / "loop-a");
  ASSERT_TRUE(commit_file(*staged).has_value());
  EXPECT_EQ(read_file(dir() / "loop-a"), "x");
  EXPECT_FALSE(fs::is_symlink(dir() / "loop-a"));
}

// The destination is fixed when the file is staged: a link retargeted between stage and commit
// cannot redirect the new content.
TEST_F(AtomicFileTest, CommitDoesNotFollowLinksAgain) {
  fs::create_directories(dir());
  const fs::path first = put("first.json", "first", 0600);
  const fs::path second = put("second.json", "second", 0600);
  fs::create_symlink("first.json", dir() / "link.json");
  auto staged = stage_file(dir() / "link.json", "new");
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->target, first);
  // The old link has to go first, because `create_symlink` fails on a name that exists.
  fs::remove(dir() / "link.json");
  fs::create_symlink("second.json", dir() / "link.json");
  ASSERT_TRUE(commit_file(*staged).has_value());
  EXPECT_EQ(read_file(first), "new");
  EXPECT_EQ(read_file(second), "second");
}

TEST_F(AtomicFileTest, FailuresLeaveTargetAndFolderAsTheyWere) {
  fs::create_directories(dir());
  const fs::path file = put("file", "x", 0644);
  struct Case {
    const char* name;
    fs::path path;
    bool create_parents;
    FileWriteStep step;
    // Empty where the path is not compared: for CreateTemp it is a generated temporary name that
    // holds the time.
    fs::path error_path;
    std::errc code;
  };
  const std::vector<Case> cases = {
      {"root", "/", true, FileWriteStep::InvalidPath, "/", std::errc::invalid_argument},
      {"dot dot", dir() / "..", true, FileWriteStep::InvalidPath, dir() / "..", std::errc::invalid_argument},
      {"parent is a file", file / "sub" / "x", true, FileWriteStep::CreateParent, file / "sub",
       std::errc::not_a_directory},
      {"missing parent, not created", dir() / "none" / "x", false, FileWriteStep::CreateTemp, fs::path(),
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFileOptions options;
    options.create_parents = c.create_parents;
    auto r = replace_file(c.path, "new", options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, c.step);
    if (!c.error_path.empty()) {
      EXPECT_EQ(r.error().path, c.error_path);
    }
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_FALSE(fs::exists(dir() / "none"));

  // The rename fails (the target became a non-empty folder): the temporary file goes, the
  // folder stays.
  fs::create_directories(dir() / "busy" / "inner");
  // Staging succeeds here and the rename is what fails, since a regular file cannot be renamed
  // over a folder. `replace_file` must then discard the temporary file, which the listing below
  // confirms.
  auto r = replace_file(dir() / "busy", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, FileWriteStep::Rename);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("cannot replace {}: {}", (dir() / "busy").string(),
                        std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_TRUE(fs::is_directory(dir() / "busy" / "inner"));
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"busy", "file"}));
  EXPECT_EQ(read_file(file), "x");
}

TEST_F(AtomicFileTest, DefaultTemporaryNameAndDiscard) {
  std::atomic<std::uint64_t> counter{7};
  AtomicFileOptions options;
  options.counter = &counter;
  options.clock = [] { return std::uint64_t{1700000000123456789ull}; };
  // A file name that is not UTF-8 is named with the bad byte replaced.
  const fs::path target = dir() / "s\xFF.json";
  auto staged = stage_file(target, "{}", options);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  // The byte FF is never valid UTF-8 and becomes EF BF BD, the encoding of U+FFFD, in the
  // temporary name only; `target` keeps its raw byte.
  EXPECT_EQ(staged->temp, dir() / fmt::format("s\xEF\xBF\xBD.json.tmp.{}.1700000000123456789.7", ::getpid()));
  EXPECT_EQ(read_file(staged->temp), "{}");
  EXPECT_FALSE(fs::exists(target));
  // One attempt takes one value: 7 went into the name and 8 is left for the next.
  EXPECT_EQ(counter.load(), 8u);
  discard_file(*staged);
  EXPECT_TRUE(names_in(dir()).empty());
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  // `_exit` skips the exit handlers and stdio flushing the child inherited from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Until it is reaped, an ended child still occupies its id, so the wait is what makes the id
  // that of no process.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// Only files in our exact temporary form, for the target's own name (through a link), of a
// process that has ended, go; everything else in the folder stays.
TEST_F(AtomicFileTest, OrphanedTemporaryFilesOfEndedWritersAreRemoved) {
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  put("settings.json", "{}", 0600);
  ASSERT_TRUE(fs::create_directories(home_.path() / "link"));
  // The link sits in a different folder from the file, so the cleanup finds the orphans only by
  // following it to the target's folder.
  fs::create_symlink(dir() / "settings.json", home_.path() / "link" / "settings.json");
  const std::vector<std::string> removed = {"settings.json.tmp." + dead + ".1700000000123456789.7",
                                            "settings.json.tmp." + dead + ".0.0"};
  // Each name misses the rule in one way: a running process, too few or too many fields, process
  // id 0, a sign, a letter, another file's name, or a trailing space.
  const std::vector<std::string> kept = {
      "settings.json.tmp." + alive + ".1.2",  "settings.json.tmp." + mine + ".1.2", "settings.json.tmp." + dead + ".1",
      "settings.json.tmp." + dead + ".1.2.3", "settings.json.tmp.0.1.2",            "settings.json.tmp.+" + dead + ".1.2",
      "settings.json.tmp." + dead + ".1.x",   "other.json.tmp." + dead + ".1.2",    "xsettings.json.tmp." + dead + ".1.2",
      "settings.json.tmp." + dead + ".1.2 ",
  };
  for (const auto& name : removed) put(name.c_str(), "partial", 0600);
  for (const auto& name : kept) put(name.c_str(), "not ours", 0600);
  const std::string dir_name = "settings.json.tmp." + dead + ".3.4";
  // The folder and the link below have perfectly formed names with an ended process id, so their
  // file type alone must keep them.
  ASSERT_TRUE(fs::create_directory(dir() / dir_name));
  const std::string link_name = "settings.json.tmp." + dead + ".5.6";
  fs::create_symlink(dir() / "settings.json", dir() / link_name);

  auto gone = remove_orphaned_temp_files(home_.path() / "link" / "settings.json");
  std::set<std::string> gone_names;
  for (const auto& p : gone) gone_names.insert(p.filename().string());
  // Compared as sets because the order in which a folder lists its entries is unspecified.
  EXPECT_EQ(gone_names, std::set<std::string>(removed.begin(), removed.end()));
  std::set<std::string> left(kept.begin(), kept.end());
  left.insert({"settings.json", dir_name, link_name});
  EXPECT_EQ(names_in(dir()), left);
  EXPECT_EQ(read_file(dir() / "settings.json"), "{}");
}

}  // namespace
}  // namespace vevodaz::platform
