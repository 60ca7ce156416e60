// Kill tests of the write journal: a child process runs a journalled write (or a recovery) of three
// Codex files and raises SIGKILL on itself at a chosen step, or at a random moment; afterwards every
// target must hold wholly its old or its planned bytes, live-state.json must parse, and the next
// settle or AppWrite::begin must leave the tool wholly in one state with the commit's effects
// present exactly when the write was rolled forward.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/formats/json/record.h"
#include "engine/mode/kill_child/run.h"
#include "engine/mode/kill_child/scenario.h"
#include "engine/mode/state.h"
#include "testing/temp_home.h"

namespace vevodaz::mode {
namespace {

namespace fs = std::filesystem;
namespace ks = kill_scenario;
using ::vevodaz::testing::read_file;

using kill_scenario::ChildRun;

ChildRun run_child(const fs::path& home, std::vector<std::string> args) {
  return kill_scenario::run_child(VEVODAZ_MODE_KILL_CHILD, home, std::move(args));
}

const char kGeminiRecord[] =
    R"({"mode":"proxy","attached":true,"proxy_route":"g1","stack":{"enabled":true,"members":["g1"],"keys":{"g":"g1"},"x":1},"note":[1,2]})";

class JournalKillTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The template home, in state A: providers, pointer, proxy flags, files, and another tool's
    // record that no step may touch.
    template_ = home_.path();
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    for (auto id : {ks::kOldProvider, ks::kNewProvider}) {
      Provider p;
      p.id = std::string(id);
      p.name = std::string(id);
      p.settings_config = boost::json::object{};
      ASSERT_TRUE((*db)->save_provider(AppType::Codex, p).has_value());
    }
    ASSERT_TRUE((*db)->set_current_provider(AppType::Codex, ks::kOldProvider).has_value());
    ASSERT_TRUE((*db)->set_proxy_flags_sync(AppType::Codex, false, true).has_value());
    db->reset();
    home_.write(".vantrel/vevodaz/settings.json", R"({"currentProviderCodex":"p-old"})");
    home_.write(".vantrel/vevodaz/live-state.json",
                std::string(R"({"version":1,"apps":{"codex":{"mode":"direct"},"gemini":)") + kGeminiRecord + "}}");
    for (const auto& f : ks::kFiles) {
      if (f.a) home_.write(fs::path("tool") / f.name, *f.a);
    }
    auto gemini = formats::json::read_text<AppLiveState>(kGeminiRecord);
    ASSERT_TRUE(gemini.has_value());
    gemini_ = *gemini;
  }

  // A fresh copy of the template home.
  fs::path fresh_case(const std::string& name) {
    fs::path dest = fs::temp_directory_path() / ("vevodaz-kill-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dest);
    fs::copy(template_, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    cases_.push_back(dest);
    return dest;
  }

  void TearDown() override {
    for (const auto& c : cases_) fs::remove_all(c);
  }

  static fs::path target(const fs::path& home, std::size_t i) { return ks::tool_dir(home) / ks::kFiles[i].name; }

  // Every target holds wholly its state-A or state-B bytes, and live-state.json parses where it is.
  void expect_intact(const fs::path& home, const std::string& where) {
    for (std::size_t i = 0; i < std::size(ks::kFiles); ++i) {
      auto bytes = read_file(target(home, i));
      auto as = [&](std::optional<std::string_view> v) {
        return v ? bytes && *bytes == *v : !fs::exists(target(home, i));
      };
      EXPECT_TRUE(as(ks::kFiles[i].a) || as(ks::kFiles[i].b))
          << where << ": " << ks::kFiles[i].name << " holds " << bytes.value_or("<absent>");
    }
    auto text = read_file(home / ".vantrel/vevodaz/live-state.json");
    ASSERT_TRUE(text.has_value()) << where;
    EXPECT_TRUE(formats::json::read_text<LiveState>(*text).has_value()) << where << ": " << *text;
    for (const auto& e : fs::directory_iterator(home / ".vantrel/vevodaz")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("live-state.json.corrupt-")) << where;
    }
  }

  // The temporary files the record names now.
  std::vector<fs::path> recorded_temps(const fs::path& home) {
    std::vector<fs::path> out;
    auto doc = formats::json::read_text<LiveState>(read_file(home / ".vantrel/vevodaz/live-state.json").value_or(""));
    if (!doc) return out;
    auto it = doc->apps.find(std::string(ks::kApp));
    if (it == doc->apps.end() || !it->second.pending) return out;
    for (const auto& f : it->second.pending->files) {
      if (f.staged) out.push_back(*f.staged);
    }
    return out;
  }

  // After a recovery that printed `run`: the tool is wholly in state A (commit not done) or B
  // (committed), nothing is pending, the temporary files the record named are gone and the other
  // tool's record is as it was. Returns 'A', 'B' or '?'.
  char expect_settled(const fs::path& home, const ChildRun& run, const std::vector<fs::path>& temps,
                      const std::string& where) {
    auto state_of = [&](bool b) {
      for (std::size_t i = 0; i < std::size(ks::kFiles); ++i) {
        auto want = b ? ks::kFiles[i].b : ks::kFiles[i].a;
        auto bytes = read_file(target(home, i));
        if (want ? !(bytes && *bytes == *want) : fs::exists(target(home, i))) return false;
      }
      return true;
    };
    char files = state_of(false) ? 'A' : state_of(true) ? 'B' : '?';
    EXPECT_NE(files, '?') << where << ": the files are in neither state\n" << run.text();
    bool b = files == 'B';
    EXPECT_EQ(run.line("pointer "), b ? "p-new p-new" : "p-old p-old") << where;
    EXPECT_EQ(run.line("flags "), b ? "1 1" : "0 1") << where;
    auto doc = formats::json::read_text<LiveState>(read_file(home / ".vantrel/vevodaz/live-state.json").value_or(""));
    EXPECT_TRUE(doc.has_value()) << where;
    if (doc) {
      const auto& codex = doc->apps[std::string(ks::kApp)];
      EXPECT_EQ(codex.mode_state(), *ks::target_of(b).state) << where;
      EXPECT_FALSE(codex.pending.has_value()) << where;
      EXPECT_EQ(doc->apps["gemini"], gemini_) << where;
    }
    for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << where << ": " << t;
    return files;
  }

  std::vector<std::string> dry_steps(const std::vector<std::string>& args) {
    auto home = fresh_case("dry");
    auto run = run_child(home, args);
    EXPECT_FALSE(run.killed) << run.text();
    return run.steps();
  }

  fs::path template_;
  std::vector<fs::path> cases_;
  AppLiveState gemini_;
};

const std::vector<std::string> kWriteSteps = {
    "Staged",         "Staged",          "JournalSaved",    "PublishedSaved", "FilePublished",
    "FilePublished",  "FilePublished",   "CommitSettings",  "CommitDatabase", "CommitLiveState",
    "CommitProxyFlags", "Committed",     "Cleared"};

// What the next recovery does after a write killed right after `step`.
struct AfterKill {
  std::string outcome;  // the settle child's "outcome" line
  char end;             // 'A' or 'B'
};
AfterKill after(const std::string& step) {
  if (step == "Staged") return {"none", 'A'};
  if (step == "JournalSaved") return {"Discarded", 'A'};
  if (step == "Cleared") return {"none", 'B'};
  return {"RolledForward", 'B'};
}

TEST_F(JournalKillTest, AnUninterruptedWriteReportsEveryStepBoundary) {
  EXPECT_EQ(dry_steps({"write", "0", "forward"}), kWriteSteps);
}

TEST_F(JournalKillTest, KilledAtEachWriteStepTheNextSettleFinishesOrUndoesIt) {
  for (std::size_t k = 1; k <= kWriteSteps.size(); ++k) {
    std::string where = "killed after step " + std::to_string(k) + " " + kWriteSteps[k - 1];
    auto home = fresh_case("w" + std::to_string(k));
    auto write = run_child(home, {"write", std::to_string(k), "forward"});
    ASSERT_TRUE(write.killed) << where << "\n" << write.text();
    expect_intact(home, where);
    auto temps = recorded_temps(home);
    auto settle = run_child(home, {"settle", "0"});
    ASSERT_FALSE(settle.killed) << where;
    auto want = after(kWriteSteps[k - 1]);
    EXPECT_EQ(settle.line("outcome "), want.outcome) << where << "\n" << settle.text();
    EXPECT_EQ(expect_settled(home, settle, temps, where), want.end) << where;
  }
}

TEST_F(JournalKillTest, KilledAtEachWriteStepTheNextBeginRefusesOnceAfterARollForward) {
  for (std::size_t k = 1; k <= kWriteSteps.size(); ++k) {
    std::string where = "killed after step " + std::to_string(k) + " " + kWriteSteps[k - 1];
    auto home = fresh_case("b" + std::to_string(k));
    ASSERT_TRUE(run_child(home, {"write", std::to_string(k), "forward"}).killed) << where;
    auto temps = recorded_temps(home);
    auto want = after(kWriteSteps[k - 1]);
    auto begin = run_child(home, {"begin"});
    if (want.outcome == "RolledForward") {
      EXPECT_TRUE(begin.line("error ").starts_with(
          "live.recovered_before_write 上一次没做完的写入刚刚补完，当前状态已经变了。这次什么都没改，请重新操作一次 "
          "(An unfinished write from last time was just completed, so the current state has changed. Nothing was "
          "changed this time; please try again)"))
          << where << "\n" << begin.text();
      begin = run_child(home, {"begin"});
    }
    EXPECT_EQ(begin.lines.empty() ? "" : begin.lines.front(), "ok") << where << "\n" << begin.text();
    EXPECT_EQ(expect_settled(home, begin, temps, where), want.end) << where;
  }
}

// A write killed after staging and before its record was saved leaves temporary files that no
// record names. The next write of those files takes away the ones of dead writers, and nothing
// else in the folder.
TEST_F(JournalKillTest, TemporaryFilesOfAKilledWriteAreRemovedByTheNextWrite) {
  using Args = std::vector<std::string>;
  const std::vector<std::vector<Args>> cases = {
      {{"write", "1", "forward"}, {"write", "0", "forward"}},
      {{"write", "2", "forward"}, {"write", "0", "forward"}},
      {{"write", "2", "forward"}, {"write", "3", "forward"}, {"settle", "0"}},
  };
  auto temporary_files = [](const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ks::tool_dir(home))) {
      if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string where = "case " + std::to_string(i);
    auto home = fresh_case("orphans" + std::to_string(i));
    // Names of the same look that are not ours to take: a running writer's, other forms.
    const std::string first(ks::kFiles[0].name);
    std::vector<std::string> kept = {first + ".tmp." + std::to_string(::getpid()) + ".1.2", first + ".tmp.x.1.2",
                                     first + ".tmp.1.2", "other.tmp.1.2.3"};
    std::sort(kept.begin(), kept.end());
    for (const auto& name : kept) std::ofstream(ks::tool_dir(home) / name) << "not ours";
    ASSERT_TRUE(run_child(home, cases[i].front()).killed) << where;
    ASSERT_GT(temporary_files(home).size(), kept.size()) << where << ": the killed write staged nothing";
    for (std::size_t k = 1; k < cases[i].size(); ++k) {
      const bool kills = cases[i][k].front() == "write" && cases[i][k][1] != "0";
      auto run = run_child(home, cases[i][k]);
      ASSERT_EQ(run.killed, kills) << where << "\n" << run.text();
    }
    EXPECT_EQ(temporary_files(home), kept) << where;
    expect_intact(home, where);
  }
}

TEST_F(JournalKillTest, OutsideChangesBeforeTheRecoveryAreLeftAloneAndNamed) {
  enum class Edit { ConfigEdited, AuthCreated, AuthTempGarbled, AuthTempMissing };
  struct Case {
    const char* name;
    std::size_t kill_at;
    Edit edit;
    const char* kind;       // outcome variant
    std::size_t path_index; // the file named in the outcome
  };
  const Case cases[] = {
      {"edit before publishing", 3, Edit::ConfigEdited, "Abandoned", 0},
      {"created elsewhere after the published mark", 4, Edit::AuthCreated, "RolledForwardExcept", 1},
      {"temporary file garbled", 5, Edit::AuthTempGarbled, "RolledForwardExcept", 1},
      {"temporary file missing", 5, Edit::AuthTempMissing, "RolledForwardExcept", 1},
  };
  for (const auto& c : cases) {
    auto home = fresh_case(std::string("edit") + std::to_string(static_cast<int>(c.edit)));
    ASSERT_TRUE(run_child(home, {"write", std::to_string(c.kill_at), "forward"}).killed) << c.name;
    auto temps = recorded_temps(home);
    fs::path auth_temp;
    for (const auto& t : temps) {
      if (t.filename().string().starts_with("auth.json.tmp.")) auth_temp = t;
    }
    std::string outside = "written by someone else";
    switch (c.edit) {
      case Edit::ConfigEdited: std::ofstream(target(home, 0), std::ios::trunc) << outside; break;
      case Edit::AuthCreated: std::ofstream(target(home, 1), std::ios::trunc) << outside; break;
      case Edit::AuthTempGarbled:
        ASSERT_FALSE(auth_temp.empty()) << c.name;
        std::ofstream(auth_temp, std::ios::trunc) << "{\"OPENAI_API_KEY\":\"sk-ne";
        break;
      case Edit::AuthTempMissing:
        ASSERT_FALSE(auth_temp.empty()) << c.name;
        fs::remove(auth_temp);
        break;
    }
    auto settle = run_child(home, {"settle", "0"});
    EXPECT_EQ(settle.line("outcome "), std::string(c.kind) + " { paths: [\"" +
                                           target(home, c.path_index).string() + "\"] }")
        << c.name << "\n" << settle.text();
    bool rolled = std::string_view(c.kind) == "RolledForwardExcept";
    // The named file keeps what it held; the others reach one state; the commit follows them.
    for (std::size_t i = 0; i < std::size(ks::kFiles); ++i) {
      if (i == c.path_index) continue;
      auto want = rolled ? ks::kFiles[i].b : ks::kFiles[i].a;
      auto bytes = read_file(target(home, i));
      if (want) {
        EXPECT_EQ(bytes, std::optional<std::string>(*want)) << c.name << " " << ks::kFiles[i].name;
      } else {
        EXPECT_FALSE(fs::exists(target(home, i))) << c.name << " " << ks::kFiles[i].name;
      }
    }
    bool edited_target = c.edit == Edit::ConfigEdited || c.edit == Edit::AuthCreated;
    if (edited_target) {
      EXPECT_EQ(read_file(target(home, c.path_index)), outside) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(target(home, c.path_index))) << c.name;
    }
    EXPECT_EQ(settle.line("pointer "), rolled ? "p-new p-new" : "p-old p-old") << c.name;
    EXPECT_EQ(settle.line("flags "), rolled ? "1 1" : "0 1") << c.name;
    for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << c.name << ": " << t;
  }
}

class RecoveryKillTest : public JournalKillTest, public ::testing::WithParamInterface<std::size_t> {};

// Interrupted writes to recover from: nothing published yet (discarded), the published mark only,
// one file in place, and every file in place with the commit half done. The journal names its files
// by absolute path, so each case interrupts its own write rather than copying a home.
INSTANTIATE_TEST_SUITE_P(WriteKilledAfter, RecoveryKillTest, ::testing::Values(3u, 4u, 5u, 9u));

TEST_P(RecoveryKillTest, ARecoveryKilledAtEachStepIsFinishedByTheNextOne) {
  std::size_t write_kill = GetParam();
  std::string base_name = "r" + std::to_string(write_kill);
  auto interrupted = [&](const std::string& name) {
    auto home = fresh_case(name);
    EXPECT_TRUE(run_child(home, {"write", std::to_string(write_kill), "forward"}).killed) << name;
    return home;
  };
  auto dry_home = interrupted(base_name + "-dry");
  auto temps = recorded_temps(dry_home);
  auto dry = run_child(dry_home, {"settle", "0"});
  ASSERT_FALSE(dry.killed);
  auto steps = dry.steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "RecoveryClassified");
  EXPECT_EQ(steps.back(), "RecoveryCleared");
  char dry_end = expect_settled(dry_home, dry, temps, base_name + " uninterrupted");
  EXPECT_EQ(dry_end, after(kWriteSteps[write_kill - 1]).end) << base_name;
  for (std::size_t j = 1; j <= steps.size(); ++j) {
    std::string where = "write killed after step " + std::to_string(write_kill) + ", recovery killed after " +
                        std::to_string(j) + " " + steps[j - 1];
    auto home = interrupted(base_name + "-" + std::to_string(j));
    auto case_temps = recorded_temps(home);
    ASSERT_TRUE(run_child(home, {"settle", std::to_string(j)}).killed) << where;
    expect_intact(home, where);
    auto again = run_child(home, {"settle", "0"});
    ASSERT_FALSE(again.killed) << where;
    EXPECT_EQ(expect_settled(home, again, case_temps, where), dry_end) << where;
  }
}

TEST_F(JournalKillTest, KilledAtRandomMomentsTheToolEndsWhollyInOneState) {
  std::map<std::string, int> outcomes;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::string where = "seed " + std::to_string(seed);
    auto home = fresh_case("rand" + std::to_string(seed));
    auto run = run_child(home, {"random", std::to_string(seed)});
    ASSERT_TRUE(run.killed) << where << "\n" << run.text();
    expect_intact(home, where);
    auto temps = recorded_temps(home);
    auto settle = run_child(home, {"settle", "0"});
    ASSERT_FALSE(settle.killed) << where;
    expect_settled(home, settle, temps, where);
    ++outcomes[settle.line("outcome ")];
  }
  // The kills land at different points: some between writes, some inside one.
  std::string seen;
  for (const auto& [outcome, n] : outcomes) seen += outcome + " x" + std::to_string(n) + "; ";
  RecordProperty("outcomes", seen);
  EXPECT_GE(outcomes.size(), 2u) << seen;
}

}  // namespace
}  // namespace vevodaz::mode
