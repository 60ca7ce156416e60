#include "engine/platform/process_presence.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace vevodaz::platform {
namespace {

std::atomic<ProcessQuery*> g_query{nullptr};

int system_signal_zero(pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; }

}  // namespace

ProcessPresence process_presence(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return ProcessPresence::kGone;
  ProcessQuery* query = g_query.load();
  int answer = query != nullptr ? query->signal_zero(static_cast<pid_t>(pid)) : system_signal_zero(static_cast<pid_t>(pid));
  return answer == ESRCH ? ProcessPresence::kGone : ProcessPresence::kPresent;
}

std::optional<std::string> process_start_mark(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold anything, so fields are counted after its ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int n = 3; n <= 22 && (fields >> field); ++n) {
    if (n != 22) continue;
    std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(boot_file, boot);
    return boot + ":" + field;  // field 22: start time in clock ticks after boot
  }
  return std::nullopt;
}

void set_process_query_for_testing(ProcessQuery* query) { g_query.store(query); }

}  // namespace vevodaz::platform
