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
// (or, with `stall`, left open and silent until the fake stops).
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
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit RawTcpFake(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
    if (reply.pause_each.count() > 0) {
      for (char c : reply.bytes) {
        if (stop_ || ::send(conn, &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(reply.pause_each);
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
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Handler handler_;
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
