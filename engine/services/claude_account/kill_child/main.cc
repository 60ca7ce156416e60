// The login switch's crash tests' child: in the home named by HOME, switches Claude Code's
// default login to the stored account given and kills itself with SIGKILL at the named point of
// the switch, as a crash would; with "tell", prints "at <point>" there instead and goes on, for
// a parent that stops it with SIGSTOP somewhere in what follows.
//
//   vevodaz_claude_switch_kill_child <account key> <config dir> <point> [tell]
//
// Points are those `SwitchContext::on_step` is told of. Unless killed it prints "ok" or
// "error <key>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/services/claude_account/accounts.h"

int main(int argc, char** argv) {
  using namespace vevodaz::services::claude_account;
  const bool tell = argc == 5 && std::string_view(argv[4]) == "tell";
  if (argc != 4 && !tell) {
    std::fputs("usage: vevodaz_claude_switch_kill_child <account key> <config dir> <point> [tell]\n", stderr);
    return 2;
  }
  const std::string point = argv[3];
  SwitchContext context = switch_context();
  context.on_step = [&point, tell](std::string_view at) {
    if (at != point) return;
    if (tell) {
      std::printf("at %s\n", point.c_str());
      std::fflush(stdout);
      return;
    }
    ::kill(::getpid(), SIGKILL);
    std::abort();
  };
  auto result = snapshot::switch_::run(context, argv[1], argv[2]);
  std::printf("%s\n", result ? "ok" : ("error " + std::string(result.error().key())).c_str());
  return 0;
}
