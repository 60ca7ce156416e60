// The kill tests' child: runs one journalled write or recovery of the kill scenario in the home
// named by VEVODAZ_TEST_HOME and kills itself with SIGKILL at a chosen step, as a crash would.
//
//   vevodaz_mode_kill_child write <n> forward|back   killed at the n-th step (0: never); prints steps
//   vevodaz_mode_kill_child settle <n>               recovery, killed at its n-th step
//   vevodaz_mode_kill_child begin                    AppWrite::begin, then reports
//   vevodaz_mode_kill_child random <seed>            writes back and forth until killed at a
//                                                    random moment after a random step
//
// Unless killed it prints one line per step ("step Staged"), then "outcome <debug>" / "outcome
// none" / "error <key> <text>" / "ok", then "pointer <settings> <database>" and
// "flags <enabled> <failover>".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/live/patch/whole_file.h"
#include "engine/mode/kill_child/scenario.h"
#include "engine/mode/operation.h"
#include "engine/settings/accessors.h"

namespace {

using namespace vevodaz;
using namespace vevodaz::mode;
namespace ks = vevodaz::mode::kill_scenario;

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

operation::StepObserver killer_at(long n, bool echo) {
  auto count = std::make_shared<long>(0);
  return [count, n, echo](operation::Step step) {
    if (echo) print("step " + std::string(operation::step_name(step)));
    if (++*count == n) die();
  };
}

// One write of the scenario towards `forward`.
vevodaz::Result<operation::OperationReport> write(database::Database& db, bool forward,
                                                  operation::StepObserver observer) {
  VZ_TRY(auto w, operation::AppWrite::begin(db, ks::kApp, observer));
  auto dir = ks::tool_dir(config::get_home_dir());
  std::vector<live::WholeFile> patches;
  for (const auto& f : ks::kFiles) {
    auto content = forward ? f.b : f.a;
    patches.emplace_back(content ? std::optional<std::string>(std::string(*content)) : std::nullopt);
  }
  std::vector<operation::FileChange> files;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    files.push_back({live::LiveFile{dir / ks::kFiles[i].name, i == 1}, &patches[i]});
  }
  return w.run("switch", files, ks::target_of(forward));
}

void report_state(database::Database& db) {
  auto pointer = settings::get_current_provider(AppType::Codex);
  auto current = db.get_current_provider(AppType::Codex);
  print("pointer " + pointer.value_or("-") + " " + (current && *current ? **current : std::string("-")));
  auto [enabled, failover] = db.get_proxy_flags_sync(AppType::Codex);
  print("flags " + std::to_string(enabled) + " " + std::to_string(failover));
}

void report_error(const vevodaz::AppError& e) {
  print("error " + std::string(e.key().empty() ? "-" : e.key()) + " " + e.to_string());
}

int random_run(database::Database& db, unsigned long seed) {
  std::mt19937_64 rng(seed);
  long start_at = std::uniform_int_distribution<long>(1, 40)(rng);
  long spins = std::uniform_int_distribution<long>(0, 400000)(rng);
  std::atomic<bool> go{false};
  std::thread killer([&go, spins] {
    while (!go.load()) std::this_thread::yield();
    volatile long sink = 0;
    for (long i = 0; i < spins; ++i) sink = sink + i;
    die();
  });
  killer.detach();
  auto count = std::make_shared<long>(0);
  operation::StepObserver observer = [count, start_at, &go](operation::Step) {
    if (++*count == start_at) go.store(true);
  };
  auto config = ks::tool_dir(config::get_home_dir()) / ks::kFiles[0].name;
  for (;;) {
    // Forward while config.toml holds state A's bytes, back otherwise.
    std::FILE* f = std::fopen(config.c_str(), "rb");
    char buf[64] = {};
    std::size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
    if (f) std::fclose(f);
    bool forward = std::string_view(buf, n) == *ks::kFiles[0].a;
    auto r = write(db, forward, observer);
    if (!r && r.error().key() != operation::kRecoveredBeforeWriteKey) {
      report_error(r.error());
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  auto db = database::Database::init();
  if (!db) {
    report_error(db.error());
    return 2;
  }
  std::string_view mode = args[0];
  if (mode == "write" && args.size() == 3) {
    long n = std::atol(std::string(args[1]).c_str());
    auto r = write(**db, args[2] == "forward", killer_at(n, true));
    if (!r) {
      report_error(r.error());
    } else {
      print(r->recovery ? "outcome " + r->recovery->debug() : "outcome none");
    }
  } else if (mode == "settle" && args.size() == 2) {
    long n = std::atol(std::string(args[1]).c_str());
    auto r = operation::settle(**db, ks::kApp, killer_at(n, true));
    if (!r) {
      report_error(r.error());
    } else {
      print(*r ? "outcome " + (*r)->debug() : "outcome none");
    }
  } else if (mode == "begin" && args.size() == 1) {
    auto r = operation::AppWrite::begin(**db, ks::kApp);
    if (!r) {
      report_error(r.error());
    } else {
      print("ok");
    }
  } else if (mode == "random" && args.size() == 2) {
    return random_run(**db, std::strtoul(std::string(args[1]).c_str(), nullptr, 10));
  } else {
    return 2;
  }
  report_state(**db);
  return 0;
}
