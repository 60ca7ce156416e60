/*
 * Serves scripted replies over plain TCP or TLS from one background thread, one connection at a
 * time. The constructors prepare the optional TLS context and then call listen(), which binds and
 * starts serve(). For each connection handle() reads a request through a Peer, records it, asks
 * the handler for a reply and ends the connection as the reply says. Waits on sockets use short
 * polls, so the stop flag set by the destructor is noticed. The request list is shared with the
 * test thread under mutex_.
 */
#include "testing/raw_tcp_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace vevodaz::testing {

struct RawTcpFake::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, plain or TLS, read and written with the fake's stop flag in view.
class Peer {
 public:
  Peer(int fd, SSL_CTX* tls, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {
    // TLS sockets are made non-blocking so that OpenSSL returns "want read" or "want write"
    // instead of blocking out of sight of the stop flag.
    if (tls != nullptr) {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
    }
  }
  // Frees only the TLS state, and does nothing for a null pointer. SSL_set_fd does not pass
  // ownership of the descriptor, which serve() closes afterwards.
  ~Peer() { SSL_free(ssl_); }

  // False when the TLS handshake failed (the client refused the certificate, or went away).
  bool accept() {
    if (ssl_ == nullptr) return true;
    while (!stop_) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
    return false;
  }

  // >0 bytes, 0 closed, <0 error or stopped.
  long recv_some(char* buf, std::size_t n) {
    while (!stop_) {
      if (ssl_ == nullptr) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long a stop can go unnoticed on a silent connection.
        if (::poll(&p, 1, 20) <= 0) continue;
        return ::recv(fd_, buf, n, 0);
      }
      // Reads before polling, because OpenSSL may already hold decrypted bytes that poll on the
      // socket would not show.
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return r;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A client that drops the connection without close_notify can surface as SSL_ERROR_SYSCALL,
      // reported here as closed. A stop during the wait gives -1.
      if (!wait_for(err)) return err == SSL_ERROR_SYSCALL ? 0 : -1;
    }
    return -1;
  }

  bool send_all(const char* data, std::size_t n) {
    while (n > 0 && !stop_) {
      if (ssl_ == nullptr) {
        ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
        continue;
      }
      int r = SSL_write(ssl_, data, static_cast<int>(n));
      if (r > 0) {
        data += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      // After a wait the loop calls SSL_write again with the same data and n, as OpenSSL requires
      // when retrying a write.
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
    return n == 0;
  }

  // An orderly end: TLS says close_notify first.
  void finish() {
    // One call sends close_notify without waiting for the client's own.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  // Until the client closes (or the fake stops), reading and dropping what arrives.
  void drain() {
    char buf[4096];
    while (recv_some(buf, sizeof buf) > 0) {
    }
  }

 private:
  bool wait_for(int ssl_error) {
    short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // Empties this thread's OpenSSL error queue; a leftover entry could make SSL_get_error
      // misjudge a later connection.
      ERR_clear_error();
      return false;
    }
    while (!stop_) {
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stop_;
  SSL* ssl_ = nullptr;
};

}  // namespace

RawTcpFake::RawTcpFake(Handler handler, std::string host, std::uint16_t port)
    : handler_(std::move(handler)), host_(std::move(host)) {
  listen(port);
}

RawTcpFake::RawTcpFake(Handler handler, const TestLeaf& identity) : handler_(std::move(handler)), host_("127.0.0.1") {
  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = tls_->ctx != nullptr && cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(tls_->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released on
  // success and failure alike, before the throw.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("raw TCP fake: bad TLS identity");
  listen(0);
}

void RawTcpFake::listen(std::uint16_t port) {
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
    // Closed here because a constructor that throws never runs the destructor.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on " + host_);
  }
  ::getsockname(fd_, addr, &len);
  // Read back from the bound socket, so a request for port 0 yields the port the kernel chose.
  port_ = ntohs(v6_ ? v6->sin6_port : v4->sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawTcpFake::~RawTcpFake() {
  // Must precede the join, since the thread leaves its loops only on this flag. A handler already
  // running is waited for.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string RawTcpFake::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + (v6_ ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::vector<RawTcpFake::Request> RawTcpFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawTcpFake::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Counted before the TLS handshake, so a client that refuses the certificate still counts
    // although it leaves no request.
    ++connections_;
    handle(conn);
    ::close(conn);
  }
}

void RawTcpFake::handle(int conn) {
  Peer peer(conn, tls_ ? tls_->ctx : nullptr, stop_);
  if (!peer.accept()) return;
  Request req;
  req.complete = false;
  auto record = [&] {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  };
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = req.bytes.find("\r\n\r\n")) == std::string::npos) {
    long n = peer.recv_some(buf, sizeof buf);
    if (n <= 0) {
      // A client that leaves mid-head is recorded with complete false; one that sent nothing is
      // not recorded.
      if (!req.bytes.empty()) record();
      return;
    }
    req.bytes.append(buf, static_cast<std::size_t>(n));
  }
  req.head = req.bytes.substr(0, head_end + 4);
  auto sp1 = req.head.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target is the
  // 2 characters from index 4.
  auto sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  // Starts at the line break ending the request line, so only header lines are tested, and stops
  // at the final break of the head.
  for (std::size_t at = req.head.find("\r\n"); at != std::string::npos && at + 2 < req.head.size();
       at = req.head.find("\r\n", at + 2)) {
    std::string line = req.head.substr(at + 2, req.head.find("\r\n", at + 2) - at - 2);
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 15 is the length of "content-length:", and stoul skips the space after it. Without this
    // header the length stays 0 and no body is awaited.
    if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  // With a 60-byte head and a length of 12, reading continues until 72 bytes are held.
  while (req.bytes.size() < head_end + 4 + length) {
    long n = peer.recv_some(buf, sizeof buf);
    if (n <= 0) {
      record();
      return;
    }
    req.bytes.append(buf, static_cast<std::size_t>(n));
  }
  req.body = req.bytes.substr(head_end + 4);
  req.complete = true;
  // Recorded before the reply is sent, so a client that has its answer can already find the
  // request in requests().
  record();
  // Runs on the serving thread with mutex_ released, so the handler may itself call requests().
  Reply reply = handler_(req);
  if (reply.after_each_byte) {
    for (char c : reply.bytes) {
      if (stop_ || !peer.send_all(&c, 1)) return;
      reply.after_each_byte();
    }
  } else if (!peer.send_all(reply.bytes.data(), reply.bytes.size())) {
    return;
  }
  if (reply.reset) {
    // Linger with a zero timeout makes the close in serve() send a reset instead of an orderly
    // end. Returning here also skips close_notify.
    linger abort{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return;
  }
  if (reply.stall) {
    // Holds the connection open after the reply until the client closes or the fake stops; no
    // other client is served meanwhile.
    peer.drain();
    return;
  }
  peer.finish();
}

std::string http_answer(unsigned status, const std::string& body) {
  // The length counts the body's bytes, so "{}" announces 2.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vevodaz::testing
