// Finding the cursor-byok service: a process of the current user whose command line names the
// service, a loopback socket it listens on, and a 2xx answer to its health probe there.
//
//   SystemByok locator;
//   std::optional<std::string> base = locator.locate();   // "http://[::1]:43117" or none
//
// Only processes owned by the user running this program are considered, so the plan's API key is
// never handed to another local user's process that merely carries the name. For the same reason
// the probe and the answer use the exact address the found process listens on, as lsof reports
// it: a service on [::1]:port is never looked for at 127.0.0.1:port, where anyone could listen.
// ps and lsof are run from their system locations, never looked up in PATH. Every matching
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
  // The service's base URL, "http://{IPv4 address}:{port}" or "http://[{IPv6 address}]:{port}"
  // with the loopback address its socket listens on, or none when it was not found.
  virtual std::optional<std::string> locate() = 0;
};

// Absolute paths of the two programs the locator runs.
struct ByokPrograms {
  std::string ps;
  std::string lsof;
};

// The first executable of "/usr/bin/ps", "/bin/ps" and of "/usr/bin/lsof", "/usr/sbin/lsof",
// "/bin/lsof", "/sbin/lsof"; the first of each list when none is there (running it then fails,
// which ends in "no address").
ByokPrograms system_programs();

class SystemByok : public ByokLocator {
 public:
  // Runs a program (argv[0] an absolute path, never looked up in PATH) and answers its standard
  // output; none when it could not be started. The exit status is not looked at.
  using Runner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // The real programs, the real clock and the current user.
  SystemByok();
  SystemByok(Runner runner, Sleeper sleeper, uid_t uid, ByokPrograms programs = system_programs());

  std::optional<std::string> locate() override;

 private:
  Runner runner_;
  Sleeper sleeper_;
  uid_t uid_;
  ByokPrograms programs_;
};

// A listening socket as lsof reports it: the numeric address (IPv6 without brackets) and port.
struct ListeningSocket {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// The process ids, in listed order, of the lines of "ps -A -o uid=,pid=,command=" output that
// belong to `uid` (first field), name "cursor-byok" or "Cursor BYOK", do not contain "grep", and
// carry a 32-bit decimal process id in the second field.
std::vector<std::uint32_t> service_pids(std::string_view ps_output, uid_t uid);
// The distinct loopback listening sockets of "lsof -nP -iTCP -sTCP:LISTEN" output (header line
// skipped; the ninth field "{address}:{port}" or "[{IPv6 address}]:{port}"), by ascending port
// and then as listed. A socket on every address ("*", "0.0.0.0", "::") is reached at the
// loopback address of its family (fifth field "IPv4" or "IPv6"). Sockets on other addresses are
// left out: the service is only ever spoken to on this machine's loopback.
std::vector<ListeningSocket> listening_sockets(std::string_view lsof_output);
// The runner behind SystemByok(): posix_spawn (no PATH search; a relative argv[0] is refused)
// with standard input and error on /dev/null.
std::optional<std::string> run_program(const std::vector<std::string>& argv);

}  // namespace vevodaz::tool_config::own
