// What the tests of CcLock share: a guard for the child processes they stop or kill, the check
// that a record is this process's own record of a lock directory, and a wait for the file
// system's clock to move on.
//
//   ChildGuard guard(pid);                                   // killed and collected at the end
//   EXPECT_TRUE(OwnRecordOf(lock->record(), lock->path()));  // names the directory as it is now
//   wait_until_file_times_pass(folder, made.st_mtim);        // what is made there now is later
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/core/config.h"
#include "engine/platform/process_presence.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::test_support {

// A child process that the test stops or leaves uncollected: killed and collected when the test
// leaves it, whatever failed on the way, so no stopped process outlives the test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // Collects the child; its wait status.
  int collect() {
    int status = -1;
    if (::waitpid(std::exchange(pid_, 0), &status, 0) < 0) return -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The line a record of the directory `st` says, written by the process `pid` of start mark
// `start` where its pids mean what they say: `place`.
inline std::string record_line(long pid, const std::string& start, const struct stat& st, const std::string& place) {
  return fmt::format("{} {} {} {} {} {} {}\n", pid, start, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     place);
}

// Where this process's records say its pids mean what they say: "<pid ns>:<time ns>:<boot id>".
inline std::string own_place() {
  const auto namespaces = platform::own_namespaces();
  const auto boot = platform::own_boot_id();
  return namespaces && boot ? *namespaces + ":" + *boot : "-";
}

// The line this process's own record of the directory `st` says.
inline std::string own_record_line(const struct stat& st) {
  return record_line(::getpid(), platform::process_start_mark(::getpid()).value_or("-"), st, own_place());
}

// Returns once the file system holding `folder` stamps times later than `t`: a file touched there
// is. Two directories made at one name on one inode are then told apart by their modification
// times, as they are on file systems whose clock moves in ticks (1-4 ms) or whole seconds.
// Touches a file of its own in `folder`, removed before it returns; yields between tries, never
// sleeps nor reads a clock.
inline void wait_until_file_times_pass(const std::filesystem::path& folder, const timespec& t) {
  const std::filesystem::path probe = folder / ".file-time-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << probe;
  struct stat st {};
  bool past = false;
  while (!past) {
    if (::futimens(fd, nullptr) != 0 || ::fstat(fd, &st) != 0) break;
    past = st.st_mtim.tv_sec > t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec > t.tv_nsec);
    if (!past) ::sched_yield();
  }
  ::close(fd);
  ::unlink(probe.c_str());
  ASSERT_TRUE(past) << "the times of " << probe << " cannot be set";
}

// Whether `record` is this process's record of the lock directory at `lock` as it is now.
inline ::testing::AssertionResult OwnRecordOf(const std::filesystem::path& record, const std::filesystem::path& lock) {
  if (record.empty()) return ::testing::AssertionFailure() << "no record";
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return ::testing::AssertionFailure() << "no lock directory";
  auto text = ::vevodaz::testing::read_file(record);
  if (!text) return ::testing::AssertionFailure() << "the record " << record << " is gone";
  const std::string expected = own_record_line(st);
  if (*text != expected) return ::testing::AssertionFailure() << "record " << *text << " for " << expected;
  return ::testing::AssertionSuccess();
}

// Lowercase hex SHA-256, as the names of records and staging directories use it.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The folder of the owner records.
inline std::filesystem::path records_folder() { return config::get_app_config_dir() / "claude-locks"; }

}  // namespace vevodaz::services::claude_account::test_support
