// The exit tests' child: a program that embeds the engine, makes one Claude Code switch that leaves
// tombstones in the home named by HOME, and returns from main with the switch's sweep
//
//   vevodaz_claude_exit_child due            due before main returns
//   vevodaz_claude_exit_child later          not due until every other static object of the program
//                                            is destroyed
//   vevodaz_claude_exit_child shutdown       not due at the engine's shutdown, due after it
//   vevodaz_claude_exit_child due-shutdown   due before the engine's shutdown
//   vevodaz_claude_exit_child load-later     not due at exit; the live-state file is loaded after every
//                                            other static object of the program is destroyed
//   vevodaz_claude_exit_child settle         no switch: a later run that settles what is left
//
// The shutdown modes print "marker after shutdown yes|no" as the shutdown returns. Sweeps run on the
// manual clock. In "later" the clock is moved, and the sweeps it makes due awaited, by an object
// constructed before and destroyed after every other static object of the program: a sweep thread
// still running at exit then reads what exit has destroyed. In "load-later" that object loads the
// live-state file, as an engine thread still ending at exit does.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/state.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/proxy/proxy_service.h"

namespace {

using namespace vevodaz;
namespace claude_direct = vevodaz::services::provider::claude_direct;

struct AtTheVeryEnd {
  AtTheVeryEnd() {}  // not constexpr: constructed, and so registered for destruction, first
  ~AtTheVeryEnd() {
    if (load_now) static_cast<void>(mode::state::pending(mode::state::engine_dir(), "claude"));
    if (!due_now) return;
    claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
    claude_direct::wait_for_due_sweeps_for_testing();
  }
  bool due_now = false;
  bool load_now = false;
};
__attribute__((init_priority(101))) AtTheVeryEnd g_at_the_very_end;

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const AppError& e) {
  print("error " + e.to_string());
  return 2;
}

Provider claude_provider(std::string id, std::string_view settings) {
  Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.settings_config = formats::json::parse(settings).value();
  return p;
}

void print_marker_after_shutdown() {
  const bool there = std::filesystem::exists(mode::state::engine_dir() / claude_direct::kMarkerFile);
  print(std::string("marker after shutdown ") + (there ? "yes" : "no"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  claude_direct::use_manual_time_for_testing();
  auto db = database::Database::init();
  if (!db) return fail(db.error());
  if (mode == "settle") {
    if (auto settled = claude_direct::settle_claude_tombstones(); !settled) return fail(settled.error());
    return 0;
  }

  const Provider a = claude_provider("a", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example",
      "ANTHROPIC_AUTH_TOKEN":"token-a","ANTHROPIC_MODEL":"model-a"}})");
  const Provider b = claude_provider("b", R"({"env":{"ANTHROPIC_BASE_URL":"https://b.example"}})");
  for (const auto* p : {&a, &b}) {
    if (auto saved = (*db)->save_provider(AppType::Claude, *p); !saved) return fail(saved.error());
  }
  if (auto written = claude_direct::write(**db, &a, b, "b"); !written) return fail(written.error());

  if (mode == "due") {
    claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
  } else if (mode == "later") {
    g_at_the_very_end.due_now = true;
  } else if (mode == "load-later") {
    g_at_the_very_end.load_now = true;
  } else if (mode == "shutdown" || mode == "due-shutdown") {
    if (mode == "due-shutdown") claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
    services::proxy::ProxyService::create(*db)->shutdown_tasks();
    print_marker_after_shutdown();
    if (mode == "shutdown") {
      claude_direct::advance_manual_time_for_testing(claude_direct::kSweepDelay);
      claude_direct::wait_for_due_sweeps_for_testing();
    }
  } else {
    return 2;
  }
  return 0;
}
