// Kill tests of the page's commands: runs the tool-access layer's kill child (kill_child/main.cc)
// in copies of a prepared home, killed at every journal step of some commands in turn, then the
// commands that come next on the same home, and hands each outcome to the test beside the outcome
// of the same commands without a kill.
//
//   KillHomes homes("claude-import");
//   fs::path prepared = homes.fresh("prepared");
//   home_write(prepared, ".claude/settings.json", kUsers);
//   ASSERT_TRUE(run(prepared, 0, {"report", "claude"}).exit_code == 0);   // the first opening
//   at_every_step(homes, prepared, {"apply", plan}, {"disconnect", "claude-code", "report", "claude"},
//                 [&](const fs::path& home, const ChildRun& next, const Baseline& base, const std::string& where) {
//                   EXPECT_EQ(next.line("current "), base.next.line("current ")) << where;
//                 });
//
// Commands are the child's ("apply <plan JSON>", "disconnect <tool>", "report <kind>"). Test
// support only; a failure to copy a home or to start the child is a test failure.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/mode/kill_child/run.h"

namespace vevodaz::tool_config::kill_test {

namespace fs = std::filesystem;
using mode::kill_scenario::ChildRun;

// Runs the child in `home`, killed at its `kill_at`-th journal step (0: never), with `commands`.
inline ChildRun run(const fs::path& home, long kill_at, const std::vector<std::string>& commands) {
  std::vector<std::string> args = {std::to_string(kill_at)};
  args.insert(args.end(), commands.begin(), commands.end());
  return mode::kill_scenario::run_child(VEVODAZ_TOOL_CONFIG_KILL_CHILD, home, std::move(args));
}

// Writes `bytes` to `relative` under `home`, creating the folders.
inline void home_write(const fs::path& home, const fs::path& relative, std::string_view bytes) {
  fs::create_directories((home / relative).parent_path());
  std::ofstream(home / relative, std::ios::binary) << bytes;
}

// The homes of one test, under the system's temporary folder, removed with it.
class KillHomes {
 public:
  explicit KillHomes(std::string name) : name_(std::move(name)) {}
  ~KillHomes() {
    std::error_code ec;
    for (const auto& h : homes_) fs::remove_all(h, ec);
  }
  KillHomes(const KillHomes&) = delete;
  KillHomes& operator=(const KillHomes&) = delete;

  // An empty home.
  fs::path fresh(const std::string& label) {
    fs::path dest = fs::temp_directory_path() / ("vevodaz-tckill-" + std::to_string(::getpid()) + "-" + name_ + "-" + label);
    fs::remove_all(dest);
    fs::create_directories(dest);
    homes_.push_back(dest);
    return dest;
  }
  // A copy of `from`.
  fs::path copy_of(const fs::path& from, const std::string& label) {
    fs::path dest = fresh(label);
    fs::copy(from, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dest;
  }

 private:
  std::string name_;
  std::vector<fs::path> homes_;
};

// The names directly in `dir` (files and folders), sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the commands did without a kill: the killed commands' run and the next commands' run.
struct Baseline {
  fs::path home;
  ChildRun killed_commands;
  ChildRun next;
  std::size_t steps = 0;  // journal steps of the killed commands
};

using Check = std::function<void(const fs::path& home, const ChildRun& next, const Baseline& base, const std::string& where)>;

// The baseline on a copy of `prepared` (`commands`, then `next`, neither killed), then for every
// journal step k of `commands` a fresh copy of `prepared` on which the child is killed at step k
// (it must die there) and `next` runs unkilled; `check` gets each such home and run. Returns the
// baseline, whose `steps` a test may also check (a scenario without steps tests nothing).
inline Baseline at_every_step(KillHomes& homes, const fs::path& prepared, const std::vector<std::string>& commands,
                              const std::vector<std::string>& next, const Check& check) {
  Baseline base;
  base.home = homes.copy_of(prepared, "baseline");
  base.killed_commands = run(base.home, 0, commands);
  EXPECT_EQ(base.killed_commands.exit_code, 0) << base.killed_commands.text();
  base.steps = base.killed_commands.steps().size();
  base.next = run(base.home, 0, next);
  EXPECT_EQ(base.next.exit_code, 0) << base.next.text();
  EXPECT_GT(base.steps, 0u) << "the commands write nothing through the journal\n" << base.killed_commands.text();
  for (std::size_t k = 1; k <= base.steps; ++k) {
    const std::string where = "killed at step " + std::to_string(k) + " (" + base.killed_commands.steps()[k - 1] + ")";
    const fs::path home = homes.copy_of(prepared, "k" + std::to_string(k));
    const ChildRun killed = run(home, static_cast<long>(k), commands);
    EXPECT_TRUE(killed.killed) << where << "\n" << killed.text();
    if (!killed.killed) continue;
    const ChildRun after = run(home, 0, next);
    EXPECT_EQ(after.exit_code, 0) << where << "\n" << after.text();
    check(home, after, base, where);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return base;
}

// The lines of a child run that start with `prefix`.
inline std::vector<std::string> lines_of(const ChildRun& run, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : run.lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The names of the stored rows a "report" printed ("row <id> <name> <settings>"), in order.
inline std::vector<std::string> row_names(const ChildRun& run) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(run, "row ")) {
    const auto id_end = l.find(' ', 4);
    const auto name_end = l.find(' ', id_end + 1);
    out.push_back(l.substr(id_end + 1, name_end - id_end - 1));
  }
  return out;
}

}  // namespace vevodaz::tool_config::kill_test
