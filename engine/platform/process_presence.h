// What the system tells of another process: whether it still exists (the signal-0 query), whether
// it has finished running (a zombie holds nothing), a mark of its life that a later process given
// the same id does not share, and the namespaces this process's own pids and times are read in.
//
//   if (platform::process_has_ended(pid)) take_over_lock();
//   if (platform::process_start_mark(pid) != recorded_mark) take_over_lock();  // the id was given again
//
// Used to decide whether a lock's holder is still there. A process of another user answers the
// query with "not permitted": it exists, and so does its lock. Only "no such process" means gone.
// Every answer that cannot be read for sure leaves the process running. Tests swap the query and
// the /proc folder (testing/fake_process_table.h) so no real process is ever asked.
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
// again and holds nothing, whatever its id still answers. A leader shown as a zombie while other
// threads of its process still run (its main thread ended with pthread_exit) is running, and so
// is one whose thread count cannot be read. Thread-safe.
bool process_has_ended(pid_t pid);

// A mark of one process's life that a later process with the same id does not share: the boot's
// id and the process's start time (from /proc), "<boot id>:<start ticks>". None unless both are
// read (no such process, one that ends while it is read, no /proc, a boot id hidden or
// unreadable, a process short of file slots): a mark is the same whoever reads it. Two marks of
// the same id that differ name two processes. Never throws. Thread-safe.
std::optional<std::string> process_start_mark(pid_t pid);

// The pid and time namespaces of this process, "<pid namespace>:<time namespace>" (inode numbers
// of the calling thread's /proc/thread-self/ns/pid and ns/time, which a process whose main thread
// has ended still has; /proc/self/ns on kernels without thread-self; "-" for the time namespace on
// a kernel without them). Pids and start marks read by two processes mean the same only when these
// agree and so do their boots (`own_boot_id`). None when the pid namespace cannot be read. Always
// the real /proc: tests fake other processes, not this one. Never throws. Thread-safe.
std::optional<std::string> own_namespaces();

// The id of the boot this process runs in (/proc/sys/kernel/random/boot_id, a random UUID each
// kernel draws when it starts): two machines, or one machine before and after a restart, differ.
// None when it is hidden or unreadable, or says anything but hex digits and '-'. Always the real
// /proc. Never throws. Thread-safe.
std::optional<std::string> own_boot_id();

// Test support: answers every query from `query` until called again with nullptr (the system's
// query). The query object must outlive its installation.
void set_process_query_for_testing(ProcessQuery* query);

}  // namespace vevodaz::platform
