/*
 * Answers process-existence queries from a map, installed by the constructor and withdrawn by the
 * destructor; one mutex guards the map, the query count and the /proc root.
 */
#include "testing/fake_process_table.h"

#include <cerrno>

namespace vevodaz::testing {

FakeProcessTable::FakeProcessTable() { platform::set_process_query_for_testing(this); }

FakeProcessTable::~FakeProcessTable() { platform::set_process_query_for_testing(nullptr); }

void FakeProcessTable::answer(pid_t pid, int result) {
  std::lock_guard lock(mutex_);
  // A later answer for the same pid replaces the earlier one.
  answers_[pid] = result;
}

int FakeProcessTable::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeProcessTable::read_proc_from(std::string dir) {
  std::lock_guard lock(mutex_);
  proc_root_ = std::move(dir);
}

std::string FakeProcessTable::proc_root() const {
  std::lock_guard lock(mutex_);
  return proc_root_;
}

int FakeProcessTable::signal_zero(pid_t pid) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so ids without a set answer count too.
  ++queries_;
  auto it = answers_.find(pid);
  return it == answers_.end() ? ESRCH : it->second;
}

}  // namespace vevodaz::testing
