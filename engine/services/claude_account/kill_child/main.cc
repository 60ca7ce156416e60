// The login switch's crash tests' child: in the home named by HOME, switches Claude Code's
// default login to the stored account given and kills itself with SIGKILL at the named point of
// the switch, as a crash would.
//
//   vevodaz_claude_switch_kill_child <account key> <config dir> <point>
//
// Points are those `SwitchContext::on_step` is told of. Unless killed it prints "ok" or
// "error <key>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/services/claude_account/accounts.h"

int main(int argc, char** argv) {
  using namespace vevodaz::services::claude_account;
  if (argc != 4) {
    std::fputs("usage: vevodaz_claude_switch_kill_child <account key> <config dir> <point>\n", stderr);
    return 2;
  }
  const std::string point = argv[3];
  SwitchContext context = switch_context();
  context.on_step = [&point](std::string_view at) {
    if (at == point) {
      ::kill(::getpid(), SIGKILL);
      std::abort();
    }
  };
  auto result = snapshot::switch_::run(context, argv[1], argv[2]);
  std::printf("%s\n", result ? "ok" : ("error " + std::string(result.error().key())).c_str());
  return 0;
}
