#include "engine/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/text/utf8.h"

extern char** environ;

namespace vevodaz::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{50};

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Where a bare program name is found: the first segment of `path_value` holding an executable
// regular file of that name.
std::expected<std::string, std::error_code> find_in_path(const std::string& name, std::optional<std::string> path_value) {
  if (!path_value) {
    // What execvp() searches when there is no PATH at all.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    std::string def(n, '\0');
    if (n > 0) ::confstr(_CS_PATH, def.data(), n);
    def.resize(n > 0 ? n - 1 : 0);
    path_value = def.empty() ? "/bin:/usr/bin" : def;
  }
  bool denied = false;
  std::string_view rest = *path_value;
  while (true) {
    auto colon = rest.find(':');
    std::string_view segment = rest.substr(0, colon);
    // An empty segment would mean the working directory; a program is never picked up from there.
    if (!segment.empty()) {
      std::string candidate = std::string(segment) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_code(denied ? EACCES : ENOENT));
}

// Kills the child's group, or the child alone when that fails; true when a signal was sent.
bool kill_group_or_child(pid_t pid) {
  if (::kill(-pid, SIGKILL) == 0) return true;
  return ::kill(pid, SIGKILL) == 0;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The output of one child, filled by its two reader threads. Shared with the threads so that a
// reader left behind at a timeout never touches freed memory.
struct Capture {
  std::mutex mutex;
  std::condition_variable done;
  int open_readers = 0;
  std::string out;
  std::string err;
};

void read_to_end(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: keep what was read
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string timeout_text(const CommandDeadline& deadline) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*deadline.timeout).count();
  return fmt::format("Command timed out after {}s", secs);
}

// Sleeps until the child may have changed state: at most `step`, less when its pidfd reports an
// exit first.
void pause_for_child(int pidfd, Clock::duration step) {
  if (pidfd >= 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
    return;
  }
  std::this_thread::sleep_for(step);
}

}  // namespace

Environment Environment::current() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" names nothing a child could read back; a repeated name keeps the first.
    if (eq == std::string_view::npos || env.get(entry.substr(0, eq))) continue;
    env.entries_.emplace_back(entry);
  }
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& e : entries_) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string text = fmt::format("signal: {}", *s);
    if (const char* abbrev = ::sigabbrev_np(*s)) text += fmt::format(" (SIG{})", abbrev);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  // Stopped or continued: waitpid() reports neither without WUNTRACED/WCONTINUED.
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

CommandDeadline CommandDeadline::after(std::chrono::nanoseconds timeout) { return starting_at(Clock::now(), timeout); }

CommandDeadline CommandDeadline::starting_at(Clock::time_point start, std::chrono::nanoseconds timeout) {
  CommandDeadline d;
  d.deadline = start + timeout;
  d.timeout = timeout;
  return d;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      isolated_(other.isolated_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    isolated_ = other.isolated_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    if (isolated_ ? kill_group_or_child(pid_) : ::kill(pid_, SIGKILL) == 0) reap(pid_);
    pid_ = -1;
  }
}

std::error_code ChildProcess::write_stdin(std::string_view bytes) {
  if (in_ < 0) return errno_code(EBADF);
  // A write into a pipe nobody reads any more raises SIGPIPE, whose default action ends the whole
  // process. Hold it back on this thread for the write, and discard one it raised (one that was
  // already pending before is left for its owner).
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  std::error_code result;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno_code(errno);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  close_fd(in_);

  if (result == std::errc::broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

int ChildProcess::take_stdout() { return std::exchange(out_, -1); }

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return ExitStatus(status);
    }
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  if (isolated_ ? kill_group_or_child(pid_) : ::kill(pid_, SIGKILL) == 0) reap(pid_);
  pid_ = -1;
}

std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options) {
  std::string program = options.program;
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program, options.env.get("PATH"));
    if (!found) return std::unexpected(found.error());
    program = std::move(*found);
  }

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!options.discard_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return std::unexpected(errno_code(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (options.stdin_pipe) {
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.discard_stderr) {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.isolate_process_group) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores or handles come back to their defaults in the child.
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env.entries()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(errno_code(rc));
  }
  return ChildProcess(pid, in[1], out[0], err[0], options.isolate_process_group);
}

std::expected<ProcessOutput, std::string> wait_child_output(ChildProcess child, const CommandDeadline& deadline) {
  const pid_t pid = child.pid_;
  // Input not written by now never comes: the child sees its end instead of waiting for it.
  close_fd(child.in_);
  auto capture = std::make_shared<Capture>();
  std::vector<std::thread> readers;
  auto start_reader = [&](int& fd, std::string Capture::*into) {
    if (fd < 0) return;
    int owned = std::exchange(fd, -1);
    {
      std::lock_guard lock(capture->mutex);
      ++capture->open_readers;
    }
    try {
      readers.emplace_back([capture, owned, into] {
        std::string bytes;
        read_to_end(owned, bytes);
        std::lock_guard lock(capture->mutex);
        (*capture).*into = std::move(bytes);
        --capture->open_readers;
        capture->done.notify_all();
      });
    } catch (const std::system_error& e) {
      // No thread for this pipe: read nothing from it; closing it lets a writer fail instead of hang.
      ::close(owned);
      std::lock_guard lock(capture->mutex);
      --capture->open_readers;
    }
  };
  start_reader(child.out_, &Capture::out);
  start_reader(child.err_, &Capture::err);
  auto detach_all = [&] {
    for (auto& t : readers) t.detach();
  };
  // From here the pid is this function's: the child object must not kill or reap it again.
  child.pid_ = -1;

  int status = 0;
  if (!deadline.timeout) {
    while (true) {
      pid_t r = ::waitpid(pid, &status, 0);
      if (r == pid) break;
      if (r < 0 && errno == EINTR) continue;
      int e = errno;
      detach_all();
      return std::unexpected(fmt::format("Failed to wait for command: {}", errno_code(e).message()));
    }
    std::unique_lock lock(capture->mutex);
    capture->done.wait(lock, [&] { return capture->open_readers == 0; });
  } else {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct PidFd {
      int fd;
      ~PidFd() {
        if (fd >= 0) ::close(fd);
      }
    } pidfd_guard{pidfd};
    while (true) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (kill_group_or_child(pid)) reap(pid);
        detach_all();
        return std::unexpected(fmt::format("Failed to wait for command: {}", errno_code(e).message()));
      }
      auto left = deadline.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (kill_group_or_child(pid)) reap(pid);
        detach_all();
        return std::unexpected(timeout_text(deadline));
      }
      pause_for_child(pidfd, std::min<Clock::duration>(left, kPollStep));
    }
    // The child is gone; what it started may still hold the pipes.
    std::unique_lock lock(capture->mutex);
    if (!capture->done.wait_until(lock, deadline.deadline, [&] { return capture->open_readers == 0; })) {
      lock.unlock();
      // The child itself is already reaped: its pid may belong to someone else by now, so only
      // its group (which keeps the id reserved while it exists) is signalled.
      ::kill(-pid, SIGKILL);
      detach_all();
      return std::unexpected(timeout_text(deadline));
    }
  }
  for (auto& t : readers) t.join();
  std::lock_guard lock(capture->mutex);
  return ProcessOutput{ExitStatus(status), std::move(capture->out), std::move(capture->err)};
}

std::string decode_command_output(std::string_view bytes) { return formats::text::lossy_utf8(bytes); }

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vevodaz::platform
