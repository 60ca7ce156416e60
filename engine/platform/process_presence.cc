#include "engine/platform/process_presence.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <limits>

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

void set_process_query_for_testing(ProcessQuery* query) { g_query.store(query); }

}  // namespace vevodaz::platform
