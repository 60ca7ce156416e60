// A loopback TCP server for tests that need raw control of the bytes a peer sends back: broken
// framing, oversized answers, trickled or withheld replies. Header-only test support.
//
//   RawTcpFake fake([](const RawTcpFake::Request& r) {
//     return RawTcpFake::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"};
//   });
//   Client{..., fake.port()}.send("GET", "/x", std::nullopt);
//
// Each connection is served on the server thread, one at a time: the request head and a
// Content-Length body are read, the handler's bytes are written, then the connection is closed
// (or, with `stall`, left open and silent until the client closes it or the fake stops). The fake
// listens on 127.0.0.1, or on the numeric address given ("::1" for IPv6 loopback), at a port the
// system picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vevodaz::tool_config::own {

class RawTcpFake {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the whole head, request line included
    std::string body;
  };
  struct Reply {
    std::string bytes;
    bool stall = false;            // after the bytes, keep the connection open and say nothing
    std::chrono::milliseconds pause_each{0};  // pause between single bytes (trickling)
    // Called after each single byte is sent (the bytes then go one by one): a test moves its
    // clock here to make a peer that trickles without taking real time.
    std::function<void()> after_each_byte;
  };
  using Handler = std::function<Reply(const Request&)>;

  // `port` 0: one the system picks (tests never take a fixed port; a nonzero port is only ever one
  // another fake was given, to share it across address families).
  explicit RawTcpFake(Handler handler, std::string host = "127.0.0.1", std::uint16_t port = 0)
      : handler_(std::move(handler)), host_(std::move(host)) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host_.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host_.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
      v6_ = true;
    } else {
      throw std::runtime_error("not a numeric address: " + host_);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    const int on = 1;
    // An IPv6 fake listens on IPv6 only, so another fake may take the same port on IPv4.
    if (fd_ >= 0 && v6_) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (fd_ < 0 || ::bind(fd_, addr, len) != 0 || ::listen(fd_, 16) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on " + host_);
    }
    ::getsockname(fd_, addr, &len);
    port_ = ntohs(v6_ ? v6->sin6_port : v4->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawTcpFake() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawTcpFake(const RawTcpFake&) = delete;
  RawTcpFake& operator=(const RawTcpFake&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string base_url() const {
    return "http://" + (v6_ ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(conn)) return;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    req.head = data.substr(0, head_end + 4);
    auto sp1 = req.head.find(' ');
    auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    if (auto cl = req.head.find("Content-Length: "); cl != std::string::npos) {
      length = std::stoul(req.head.substr(cl + 16));
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      if (!wait_readable(conn)) return;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.pause_each.count() > 0 || reply.after_each_byte) {
      for (char c : reply.bytes) {
        if (stop_ || ::send(conn, &c, 1, MSG_NOSIGNAL) != 1) return;
        if (reply.after_each_byte) reply.after_each_byte();
        if (reply.pause_each.count() > 0) std::this_thread::sleep_for(reply.pause_each);
      }
    } else {
      std::size_t off = 0;
      while (off < reply.bytes.size()) {
        ssize_t n = ::send(conn, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    if (reply.stall) {
      // Silent until the client gives up and closes (or the fake stops).
      while (wait_readable(conn)) {
        if (::recv(conn, buf, sizeof buf, 0) <= 0) return;
      }
    }
  }

  Handler handler_;
  std::string host_;
  bool v6_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// An HTTP/1.1 answer with Content-Length framing.
inline std::string http_answer(unsigned status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vevodaz::tool_config::own
