// Whether a process still exists, from the system's process-existence query (signal 0).
//
//   if (platform::process_presence(pid) == platform::ProcessPresence::kGone) take_over_lock();
//
// Used to decide whether a lock file's holder is still there. A process of another user answers
// the query with "not permitted": it exists, and so does its lock. Only "no such process" means
// gone. Tests swap the query (testing/fake_process_table.h) so no real process is ever asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vevodaz::platform {

enum class ProcessPresence { kPresent, kGone };

// The raw query: 0 when kill(pid, 0) succeeds, otherwise its errno.
class ProcessQuery {
 public:
  virtual ~ProcessQuery() = default;
  virtual int signal_zero(pid_t pid) = 0;
  // The folder read in place of /proc; empty (the default) when this query answers presence
  // alone and nothing of /proc is read while it is installed.
  virtual std::string proc_root() const { return {}; }
};

// kGone only when the query answers ESRCH (no such process); success, EPERM (a process of
// another user) and any other failure leave the process present. Ids that name no single process
// (0, and numbers above the largest pid_t, which kill would take for process groups) are gone
// without asking. Thread-safe.
ProcessPresence process_presence(std::uint32_t pid);

// Whether the process has finished running: gone (as `process_presence` tells), or a zombie that
// its parent has not collected yet, or one being collected (from /proc). A zombie never runs
// again and holds nothing, whatever its id still answers. Thread-safe.
bool process_has_ended(pid_t pid);

// A mark of one process's life that a later process with the same id does not share: the boot's
// id and the process's start time (from /proc). None when the system does not tell (no such
// process, one that ends while it is read, no /proc). Two marks of the same id that differ name
// two processes. Never throws. Thread-safe.
std::optional<std::string> process_start_mark(pid_t pid);

// Test support: answers every query from `query` until called again with nullptr (the system's
// query). The query object must outlive its installation.
void set_process_query_for_testing(ProcessQuery* query);

}  // namespace vevodaz::platform
