// Runs the journal's kill-child program (kill_child/main.cc) in a temporary home and collects what
// it printed and how it ended. Test support of the journal's kill tests and the mode controller's.
//
//   ChildRun run = kill_scenario::run_child(VEVODAZ_MODE_KILL_CHILD, home, {"write", "3", "forward"});
//   EXPECT_TRUE(run.killed);
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vevodaz::mode::kill_scenario {

// What a child run printed and how it ended.
struct ChildRun {
  std::vector<std::string> lines;
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;

  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("step ")) out.push_back(l.substr(5));
    }
    return out;
  }
  // The first line that starts with `prefix`, without the prefix; "" when none.
  std::string line(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return {};
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// The child gets the environment of this process with HOME, VEVODAZ_TEST_HOME and the XDG folders
// moved under `home`. With `with_stderr` its error output is among the lines too (a sanitizer's
// report, say); otherwise it goes where this process's goes.
inline ChildRun run_child(const std::string& program, const std::filesystem::path& home,
                          std::vector<std::string> args, bool with_stderr = false) {
  std::vector<std::string> env_text;
  const std::map<std::string, std::filesystem::path> overrides = {
      {"VEVODAZ_TEST_HOME", home},          {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"}, {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},   {"XDG_STATE_HOME", home / ".local/state"}};
  for (char** e = ::environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (!overrides.contains(std::string(name))) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildRun run;
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return run;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) run.lines.push_back(l);
  return run;
}

}  // namespace vevodaz::mode::kill_scenario
