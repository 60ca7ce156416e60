// SingleInstance: one running process per user. The first process takes a lock file and at once
// listens on a unix socket beside it; a later one hands its arguments and working directory to it
// and ends.
//
//   SingleInstance si(runtime_dir);
//   switch (si.claim(argv, cwd, launch_activation_token())) {
//     case SingleInstance::Claim::HandedOver: return 0;    // the running instance took them
//     case SingleInstance::Claim::Unreachable: return 1;   // it runs but does not answer
//     case SingleInstance::Claim::NoLock: return 1;        // no lock can be had here
//     case SingleInstance::Claim::Primary: break;          // we are the one; launches queue up
//   }
//   ... build the window ...
//   si.serve([](auto args, auto cwd, auto token) { /* queued launches first, then every later one */ });
//
// There is never a second instance: a process that cannot take the lock either hands over or ends,
// before it opens anything of the application's (database, credential files). The socket is bound
// right after the lock is taken, so a launch during our start-up (a deep-link click) reaches us; what
// arrives before the window exists waits in a queue. The socket lives in the user's private runtime
// directory and only peers of our own user id are heard.
//
// A launch carries the activation token its launcher gave it, the desktop's permission to bring a
// window forward: the launch itself shows none, so the token travels with the hand-over and the
// running instance presents its window with it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vevodaz::desktop {

// How long a launch that holds no lock keeps trying to reach the instance that does: `attempts`
// tries in all, `pause` called between two (given the number of the try just failed, from 1).
struct LaunchRetry {
  int attempts = 30;
  std::function<void(int failed_attempt)> pause = [](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
};

class SingleInstance {
 public:
  // `activation_token` is empty when the launch brought none.
  using OnLaunch =
      std::function<void(std::vector<std::string> args, std::string cwd, std::string activation_token)>;
  using Retry = LaunchRetry;

  explicit SingleInstance(std::filesystem::path dir, Retry retry = {});
  // Stops listening and waits for the listener thread; never call it from `on_launch`.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Claim {
    Primary,     // this process holds the lock (and listens, unless `listening()` says otherwise)
    HandedOver,  // the running instance acknowledged our arguments: end now, status 0
    Unreachable,  // another process holds the lock but did not take the arguments: end, never run
    NoLock        // the lock file cannot be opened or locked at all: end, never run unguarded
  };
  Claim claim(const std::vector<std::string>& args, const std::string& cwd, const std::string& activation_token = {});

  // Primary only: whether later launches can reach us (false when the socket could not be bound).
  bool listening() const { return listen_fd_ >= 0; }
  // The lock file's path, for messages.
  std::filesystem::path lock_path() const { return dir_ / "vantrel-desktop.lock"; }

  // Hands the launches queued so far to `on_launch` (on the calling thread, in arrival order), then
  // every later one (on the listener thread). Calls never overlap; a launch is acknowledged to its
  // sender only once it was handed on or queued.
  void serve(OnLaunch on_launch);

  static std::filesystem::path default_dir();

 private:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    std::string activation_token;
  };
  enum class Lock { Taken, Held, Unavailable };
  Lock take_lock();
  void listen();
  void deliver(Launch launch);

  std::filesystem::path dir_;
  Retry retry_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::thread listener_;
  std::mutex delivery_mutex_;  // guards on_launch_ and queued_; held while `on_launch_` runs
  OnLaunch on_launch_;
  std::vector<Launch> queued_;
};

// The hand-over message and its reading, apart from the socket. The token is written only when there
// is one; a message without it (from an older launch) reads as an empty token.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& activation_token = {});
bool decode_launch(std::string_view text, std::vector<std::string>& args, std::string& cwd,
                   std::string& activation_token);

// The activation token this process was launched with: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11 startup notification); empty when neither is set. `getenv` is the
// environment's lookup.
std::string launch_activation_token(const std::function<const char*(const char*)>& getenv = ::getenv);

}  // namespace vevodaz::desktop
