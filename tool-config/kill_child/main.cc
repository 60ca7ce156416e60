// The tool-access layer's kill child: opens `ToolConfig` in the home named by VEVODAZ_TEST_HOME,
// runs the page's commands in order and kills itself with SIGKILL at a chosen step of the write
// journal, counted over the whole run (opening included), as a crash of the application would.
//
//   vevodaz_tool_config_kill_child <n> <command>...     n: the step to die at (0: never)
//     apply <plan JSON>       ToolConfig::run_apply, as the page's "connect"
//     disconnect <tool>       ToolConfig::run_disconnect
//     report <kind>           prints the kind's rows and current provider (engine kind text)
//
// Unless killed it prints "step <name>" at every journal step, "result ok" or "result <error as
// wire JSON>" after each apply or disconnect, and for a report one "row <id> <name> <settings as
// compact JSON>" per stored row, in list order, then "current <id>" ("current -" for none). Exit
// code 0; 2 when the arguments or the opening fail. Claude Code's tombstone sweeps run where the
// layer runs them (right after its command); the ten-second sweep threads never do.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace {

using namespace vevodaz;
using services::provider::ProviderService;

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string compact(const boost::json::value& v) {
  auto text = formats::json::write_compact(v);
  return text ? *text : std::string("<unwritable>");
}

void result(const tool_config::ToolResult<void>& r) { print(r ? "result ok" : "result " + compact(r.error().to_wire())); }

bool report(tool_config::ToolConfig& config, std::string_view kind_text) {
  auto kind = parse_app_type(kind_text);
  if (!kind) return false;
  const AppState& state = *config.state();
  auto rows = ProviderService::list(state, *kind);
  if (!rows) {
    print("rows " + rows.error().to_string());
  } else {
    for (const auto& [id, provider] : *rows) print("row " + id + " " + provider.name + " " + compact(provider.settings_config));
  }
  auto current = ProviderService::current(state, *kind);
  print("current " + (current && !current->empty() ? *current : std::string("-")));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const long kill_at = std::atol(std::string(args[0]).c_str());
  auto count = std::make_shared<long>(0);
  mode::operation::observe_every_step_for_testing([count, kill_at](mode::operation::Step step) {
    print("step " + std::string(mode::operation::step_name(step)));
    if (++*count == kill_at) {
      ::kill(::getpid(), SIGKILL);
      std::abort();
    }
  });
  // Sweep threads wait on the manual clock, which never moves: a sweep runs only where the layer
  // settles the tombstones, at steps this program counts.
  services::provider::claude_direct::use_manual_time_for_testing();

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  if (!opened) {
    print("open " + opened.error().message());
    return 2;
  }
  tool_config::ToolConfig& config = *opened->config;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return 2;
    const std::string_view command = args[i];
    const std::string_view arg = args[i + 1];
    if (command == "apply") {
      auto plan = formats::json::parse(arg);
      if (!plan) return 2;
      result(config.run_apply(*plan));
    } else if (command == "disconnect") {
      result(config.run_disconnect(arg));
    } else if (command == "report") {
      if (!report(config, arg)) return 2;
    } else {
      return 2;
    }
  }
  return 0;
}
