// Short-lived child processes: started with an environment of their own, read to the end, waited
// for under a deadline, and killed with everything they started when the deadline passes.
//
//   platform::SpawnOptions opts;
//   opts.program = "codex";                        // a bare name is looked up in opts.env's PATH
//   opts.args = {"--version"};
//   opts.env.set("PATH", "/opt/tool/bin:/usr/bin");
//   opts.isolate_process_group = true;             // the child leads a new session
//   auto child = platform::spawn(opts);            // std::expected<ChildProcess, std::error_code>
//   if (!child) return report(child.error().message());
//   auto deadline = platform::CommandDeadline::after(std::chrono::seconds(10));
//   auto out = platform::wait_child_output(std::move(*child), deadline);
//   if (!out) return report(out.error());          // "Command timed out after 10s", ...
//   out->status.to_string();                       // "exit status: 0", "signal: 9 (SIGKILL)"
//
// A child's standard input is the null device unless the options ask for a pipe, which the caller
// fills once with `write_stdin`; standard output and standard error go to pipes that
// `wait_child_output` drains on two reader threads, so a chatty child never blocks on a full pipe
// (standard error may go to the null device instead). A caller that runs its own poll loop takes
// the output pipe (`take_stdout`) and asks `try_wait` / `kill` itself. A child that was isolated leads its own session and process group: a kill at the deadline
// reaches whatever the child started (a shell's background jobs, a tool's helpers) even after the
// child itself has exited. Nothing here uses the shell; arguments reach the program as they are.
//
// Callable from any thread; calls share nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vevodaz::platform {

// A child's environment: "NAME=value" entries in order, each name at most once.
class Environment {
 public:
  // An empty environment.
  Environment() = default;
  // A copy of this process's environment as it is now.
  static Environment current();

  std::optional<std::string> get(std::string_view name) const;
  // Replaces the value in place, or appends the entry.
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct SpawnOptions {
  // A path (anything holding a "/"), run as it is; or a bare name, looked up in the PATH of `env`
  // (not this process's), the first executable regular file winning; empty PATH segments are
  // skipped, and without a PATH the system's default search path is used.
  std::string program;
  // The arguments after the program name (which is passed as given, as the child's argv[0]).
  std::vector<std::string> args;
  Environment env = Environment::current();
  // The child's working directory; none: this process's.
  std::optional<std::filesystem::path> cwd;
  // The child calls setsid() before it executes, and so leads a new session and process group.
  // A failing setsid() fails the start with its error.
  bool isolate_process_group = false;
  // Standard input: a pipe written through `ChildProcess::write_stdin`; false: the null device.
  bool stdin_pipe = false;
  // Standard error: the null device; false: a pipe that `wait_child_output` reads.
  bool discard_stderr = false;
};

// How a child ended, as waitpid() reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int raw_wait_status) : raw_(raw_wait_status) {}

  // Exited with code 0.
  bool success() const { return code() == 0; }
  // The exit code when the child exited; none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the child; none when it exited.
  std::optional<int> signal() const;
  bool core_dumped() const;
  // "exit status: 3"; "signal: 9 (SIGKILL)"; "signal: 11 (SIGSEGV) (core dumped)". A signal the
  // system has no name for is shown by number alone.
  std::string to_string() const;
  int raw() const { return raw_; }

 private:
  int raw_;
};

// Everything a finished child left.
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The limit of one operation, shared by every child the operation starts: the limit covers the
// operation as a whole, not each child. Without a timeout, waits have no limit.
struct CommandDeadline {
  std::chrono::steady_clock::time_point deadline{};
  std::optional<std::chrono::nanoseconds> timeout;

  static CommandDeadline none() { return {}; }
  // Now plus `timeout`.
  static CommandDeadline after(std::chrono::nanoseconds timeout);
  // `start` plus `timeout` (a test passes a start in the past to find the deadline spent).
  static CommandDeadline starting_at(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds timeout);
};

// A started child that has not been waited for. Move-only. Destroying one that was never handed
// to `wait_child_output` kills it (its group when isolated), reaps it and closes its pipes.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input, then closes it so the child sees the end
  // of its input. A child that exited or closed its input before taking everything gives
  // `broken_pipe`: the SIGPIPE such a write raises is held back from this process (whose default
  // action would end it) and discarded. Without a standard-input pipe, or once it was closed:
  // `bad_file_descriptor`. Other write errors are the system's; the pipe is closed in every case.
  [[nodiscard]] std::error_code write_stdin(std::string_view bytes);
  // Hands over the read end of the standard-output pipe; the caller reads and closes it. -1 when
  // it was taken already.
  int take_stdout();
  // Whether the child has ended, without waiting: its status once it has (the child is reaped and
  // no longer killed when this object ends), none while it runs, or waitpid's error.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Kills the child (its group when isolated) and reaps it; errors are ignored. A child already
  // reaped is left alone.
  void kill();

 private:
  friend std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);
  friend std::expected<ProcessOutput, std::string> wait_child_output(ChildProcess child, const CommandDeadline& deadline);
  ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd, bool isolated)
      : pid_(pid), in_(in_fd), out_(out_fd), err_(err_fd), isolated_(isolated) {}
  void release();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool isolated_ = false;
};

// Starts the child. Errors are the system's: a bare name found nowhere on the PATH is
// `no_such_file_or_directory`, as is a missing program path; a name found only without execute
// permission is `permission_denied`; a failed chdir or setsid is that call's error.
[[nodiscard]] std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

// Waits for the child under `deadline` and returns its status and everything it wrote; consumes
// the child. The deadline also covers the output: a child that exits while something it started
// still holds its pipes is waited for until the pipes close or the deadline passes. Errors (the
// texts callers show):
//   "Failed to wait for command: {}"  the wait itself failed (system error text)
//   "Command timed out after {}s"     the deadline passed; `{}` is the whole seconds of the
//                                     timeout (1 for 1.5 s, 0 for 0.5 s), not the time spent
// On a timeout the child's process group is sent SIGKILL (the child alone when it leads no group)
// and the reader threads are left to end when the killed processes release the pipes. A finished
// child is noticed within 50 ms.
[[nodiscard]] std::expected<ProcessOutput, std::string> wait_child_output(ChildProcess child,
                                                                          const CommandDeadline& deadline);

// The bytes of a command's output as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_command_output(std::string_view bytes);

// The last `count` lines of `text` joined with "\n": lines end at "\n", a "\r" before it is
// dropped, and a final "\n" does not start another line. Fewer lines: all of them.
std::string last_lines(std::string_view text, std::size_t count);

}  // namespace vevodaz::platform
