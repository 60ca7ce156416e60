/*
 * Writes executable shell scripts, reads back the process ids they leave in files, and waits for
 * processes to end.
 */
#include "testing/fake_program.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "testing/temp_home.h"

namespace vevodaz::testing {

std::filesystem::path write_fake_program(const std::filesystem::path& path, std::string_view body) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope flushes and closes the file before anyone can run it; Linux refuses to
    // execute a file still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  pid_t pid = 0;
  const char* end = text->data() + text->size();
  // Parsing stops at the first non-digit, so "4242\n" gives 4242, while an empty file is an error.
  auto [ptr, ec] = std::from_chars(text->data(), end, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd turns readable when its process exits, whether or not it is our child; a timeout
  // returns 0.
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

}  // namespace vevodaz::testing
