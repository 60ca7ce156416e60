// Finding the cursor-byok service: a process of the current user whose command line names the
// service, a loopback port it listens on, and a 2xx answer to its health probe there.
//
//   SystemByok locator;
//   std::optional<std::string> base = locator.locate();   // "http://127.0.0.1:43117" or none
//
// Only processes owned by the user running this program are considered, so the plan's API key is
// never handed to another local user's process that merely carries the name. Every matching
// process is tried in turn. `locate` blocks (child processes, probes, pauses of 250 ms between up
// to eight attempts) and reports no failure of its own: every problem ends in "no address".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::tool_config::own {

class ByokLocator {
 public:
  virtual ~ByokLocator() = default;
  // The service's base URL "http://127.0.0.1:{port}", or none when it was not found.
  virtual std::optional<std::string> locate() = 0;
};

class SystemByok : public ByokLocator {
 public:
  // Runs a program (argv[0] looked up in PATH) and answers its standard output; none when it
  // could not be started. The exit status is not looked at.
  using Runner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // The real programs, the real clock and the current user.
  SystemByok();
  SystemByok(Runner runner, Sleeper sleeper, uid_t uid);

  std::optional<std::string> locate() override;

 private:
  Runner runner_;
  Sleeper sleeper_;
  uid_t uid_;
};

// The process ids, in listed order, of the lines of "ps -A -o uid=,pid=,command=" output that
// belong to `uid` (first field), name "cursor-byok" or "Cursor BYOK", do not contain "grep", and
// carry a 32-bit decimal process id in the second field.
std::vector<std::uint32_t> service_pids(std::string_view ps_output, uid_t uid);
// The distinct listening ports of "lsof -nP -iTCP -sTCP:LISTEN" output (header line skipped;
// ninth field, text after its last ":"), ascending.
std::vector<std::uint16_t> listening_ports(std::string_view lsof_output);
// The runner behind SystemByok(): posix_spawnp with standard input and error on /dev/null.
std::optional<std::string> run_program(const std::vector<std::string>& argv);

}  // namespace vevodaz::tool_config::own
