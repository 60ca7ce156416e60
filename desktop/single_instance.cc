/*
 * Lets one process per directory hold a file lock and receive the launches of later ones over a
 * Unix socket beside it. claim tries the lock: the winner starts a listener thread, while a loser
 * sends its arguments, working directory and activation token as one JSON line and waits for "ok".
 * Launches that arrive before serve sets the callback are queued, and one mutex guards both queue
 * and callback.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/platform/paths.h"

namespace vevodaz::desktop {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A message cut off at this limit no longer parses, gets no "ok", and leaves its sender with
// Unreachable.
constexpr std::size_t kMaxMessage = 256 * 1024;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // Keeps at least one byte free, so the zeroed buffer supplies the terminator.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

// Limits each single wait in send or recv, not the whole exchange; an expired wait ends write_all
// or read_line like any other error.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (out.size() < kMaxMessage) {
    // End of stream, a timeout and an error all end the line as a newline does, so callers judge
    // the text itself: by parsing it or comparing it with "ok".
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// JSON escapes line breaks inside strings, so the newline added at the end is the only one and can
// mark the end of the message.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& activation_token) {
  json::object o;
  json::array a;
  for (const auto& s : args) a.emplace_back(s);
  o["args"] = std::move(a);
  o["cwd"] = cwd;
  if (!activation_token.empty()) o["activationToken"] = activation_token;
  return json::serialize(o) + "\n";
}

// On false, `args` may already be cleared or partly filled; `cwd` and `activation_token` change
// only on success.
bool decode_launch(std::string_view text, std::vector<std::string>& args, std::string& cwd,
                   std::string& activation_token) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  const auto* a = o.if_contains("args");
  const auto* c = o.if_contains("cwd");
  const auto* t = o.if_contains("activationToken");
  if (!a || !a->is_array() || !c || !c->is_string() || (t && !t->is_string())) return false;
  args.clear();
  for (const auto& s : a->get_array()) {
    if (!s.is_string()) return false;
    args.emplace_back(s.get_string());
  }
  cwd = std::string(c->get_string());
  activation_token = t ? std::string(t->get_string()) : std::string();
  return true;
}

// The first name wins when both are set; an empty value counts as unset.
std::string launch_activation_token(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return {};
}

fs::path SingleInstance::default_dir() {
  if (auto rt = platform::runtime_dir()) return *rt;
  return fs::path(g_get_user_runtime_dir());
}

SingleInstance::SingleInstance(fs::path dir, Retry retry) : dir_(std::move(dir)), retry_(std::move(retry)) {}

// The order matters: shutdown wakes the blocked accept so that the thread can be joined, and the
// descriptor is closed only once the thread no longer uses it. The lock goes last, so a successor
// cannot take it while this listener still runs.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Keeps the descriptor between tries, so a retry only repeats the flock. The kernel drops the lock
// when the process ends, so a leftover lock file blocks nobody.
SingleInstance::Lock SingleInstance::take_lock() {
  if (lock_fd_ < 0) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const fs::path lock_path = dir_ / "vantrel-desktop.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return Lock::Unavailable;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
  return errno == EWOULDBLOCK ? Lock::Held : Lock::Unavailable;
}

SingleInstance::Claim SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd,
                                            const std::string& activation_token) {
  const std::string message = encode_launch(args, cwd, activation_token);
  sockaddr_un addr;
  const bool addressable = fill_address(dir_ / "vantrel-desktop.sock", addr);
  for (int attempt = 1;; ++attempt) {
    // The holder may have ended since the last try: then this process is the one.
    switch (take_lock()) {
      case Lock::Taken:
        listen();
        return Claim::Primary;
      case Lock::Unavailable:
        return Claim::NoLock;
      case Lock::Held:
        break;
    }
    // The holder may have the lock but not be listening yet; a failed connect therefore leads to
    // another round.
    if (addressable) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        set_timeouts(fd, 5);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          // Connected: the arguments may be taken even if the answer is lost, so never try again.
          const bool handed = write_all(fd, message) && read_line(fd) == "ok";
          ::close(fd);
          return handed ? Claim::HandedOver : Claim::Unreachable;
        }
        ::close(fd);
      }
    }
    // With 3 attempts there are three lock tries and two pauses, called with 1 and 2. The first
    // try happens whatever the setting.
    if (attempt >= retry_.attempts) return Claim::Unreachable;
    if (retry_.pause) retry_.pause(attempt);
  }
}

void SingleInstance::listen() {
  const fs::path sock_path = dir_ / "vantrel-desktop.sock";
  sockaddr_un addr;
  if (!fill_address(sock_path, addr)) return;
  ::unlink(sock_path.c_str());  // left by an earlier run; we hold the lock, so it is stale
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The socket file takes its permissions from the umask at bind, so it is created for the owner
  // alone. The umask belongs to the whole process and is put back at once.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  listener_ = std::thread([this, fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // Peers running as another user are dropped without an answer.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      // Connections are served one after another, so a silent client would otherwise hold up those
      // behind it.
      set_timeouts(c, 5);
      Launch launch;
      if (decode_launch(read_line(c), launch.args, launch.cwd, launch.activation_token)) {
        // "ok" follows delivery, so it means the launch was queued or the callback has returned.
        // The callback must finish within the sender's 5-second wait for its answer to count.
        deliver(std::move(launch));
        write_all(c, "ok\n");
      }
      ::close(c);
    }
  });
}

// Runs the callback on the listener thread with the mutex held, so the callback must not call
// serve.
void SingleInstance::deliver(Launch launch) {
  std::lock_guard lock(delivery_mutex_);
  if (!on_launch_) {
    queued_.push_back(std::move(launch));
    return;
  }
  on_launch_(std::move(launch.args), std::move(launch.cwd), std::move(launch.activation_token));
}

// Queued launches run here on the caller's thread, in arrival order; a launch arriving meanwhile
// waits for the mutex and so comes after them.
void SingleInstance::serve(OnLaunch on_launch) {
  std::lock_guard lock(delivery_mutex_);
  on_launch_ = std::move(on_launch);
  for (auto& l : queued_) on_launch_(std::move(l.args), std::move(l.cwd), std::move(l.activation_token));
  queued_.clear();
}

}  // namespace vevodaz::desktop
