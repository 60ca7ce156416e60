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

constexpr std::size_t kMaxMessage = 256 * 1024;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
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
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
  json::object o;
  json::array a;
  for (const auto& s : args) a.emplace_back(s);
  o["args"] = std::move(a);
  o["cwd"] = cwd;
  return json::serialize(o) + "\n";
}

bool decode_launch(std::string_view text, std::vector<std::string>& args, std::string& cwd) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  const auto* a = o.if_contains("args");
  const auto* c = o.if_contains("cwd");
  if (!a || !a->is_array() || !c || !c->is_string()) return false;
  args.clear();
  for (const auto& s : a->get_array()) {
    if (!s.is_string()) return false;
    args.emplace_back(s.get_string());
  }
  cwd = std::string(c->get_string());
  return true;
}

fs::path SingleInstance::default_dir() {
  if (auto rt = platform::runtime_dir()) return *rt;
  return fs::path(g_get_user_runtime_dir());
}

SingleInstance::SingleInstance(fs::path dir) : dir_(std::move(dir)) {}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.detach();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const fs::path lock_path = dir_ / "vantrel-desktop.lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    primary_ = true;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  if (fd < 0 || !fill_address(dir_ / "vantrel-desktop.sock", addr)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  set_timeouts(fd, 5);
  bool handed = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                write_all(fd, encode_launch(args, cwd)) && read_line(fd) == "ok";
  ::close(fd);
  return handed;
}

void SingleInstance::serve(OnLaunch on_launch) {
  if (!primary_) return;
  const fs::path sock_path = dir_ / "vantrel-desktop.sock";
  sockaddr_un addr;
  if (!fill_address(sock_path, addr)) return;
  ::unlink(sock_path.c_str());  // left by an earlier run; we hold the lock, so it is stale
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  listener_ = std::thread([fd, on_launch = std::move(on_launch)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      set_timeouts(c, 5);
      std::vector<std::string> args;
      std::string cwd;
      if (decode_launch(read_line(c), args, cwd)) {
        write_all(c, "ok\n");
        on_launch(std::move(args), std::move(cwd));
      }
      ::close(c);
    }
  });
}

}  // namespace vevodaz::desktop
