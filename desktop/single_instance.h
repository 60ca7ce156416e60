// SingleInstance: one running process per user. The first process holds a lock file and listens on
// a unix socket in the runtime directory; a later one hands its arguments and working directory to
// it and ends.
//
//   SingleInstance si(runtime_dir);
//   if (si.hand_over(argv, cwd)) return 0;              // a running instance took them
//   si.serve([](auto args, auto cwd) { /* any thread */ });
//
// The socket lives in the user's private runtime directory and only peers of our own user id are
// heard. If a running instance holds the lock but cannot be reached, the new process runs on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vevodaz::desktop {

class SingleInstance {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstance(std::filesystem::path dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another instance runs and acknowledged our arguments: this process should end now.
  // False when we are the first (we then hold the lock) or the other cannot be reached.
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd);

  // Starts listening (first instance only); `on_launch` runs on the listener thread.
  void serve(OnLaunch on_launch);

  static std::filesystem::path default_dir();

 private:
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool primary_ = false;
  std::thread listener_;
};

// The hand-over message and its reading, apart from the socket.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd);
bool decode_launch(std::string_view text, std::vector<std::string>& args, std::string& cwd);

}  // namespace vevodaz::desktop
