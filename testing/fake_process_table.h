// FakeProcessTable: the answers of the process-existence query (signal 0) for one test.
//
//   vevodaz::testing::FakeProcessTable processes;   // installed until it goes away
//   processes.answer(4242, EPERM);                  // another user's process
//   processes.answer(4243, 0);                      // a process of ours that runs
//   // every other id answers ESRCH (no such process)
//   processes.read_proc_from(dir);                  // "/proc" files are read under `dir` instead;
//                                                   // without it none is read at all
//
// Thread-safe. Only one may exist at a time.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "engine/platform/process_presence.h"

namespace vevodaz::testing {

class FakeProcessTable final : public platform::ProcessQuery {
 public:
  FakeProcessTable();
  ~FakeProcessTable() override;
  FakeProcessTable(const FakeProcessTable&) = delete;
  FakeProcessTable& operator=(const FakeProcessTable&) = delete;

  // What kill(pid, 0) answers for `pid`: 0 or an errno value.
  void answer(pid_t pid, int result);
  // How many times the query was asked.
  int queries() const;
  // The folder read in place of /proc (its "<pid>/stat", "sys/kernel/random/boot_id").
  void read_proc_from(std::string dir);

  int signal_zero(pid_t pid) override;
  std::string proc_root() const override;

 private:
  mutable std::mutex mutex_;
  std::map<pid_t, int> answers_;
  int queries_ = 0;
  std::string proc_root_;
};

}  // namespace vevodaz::testing
