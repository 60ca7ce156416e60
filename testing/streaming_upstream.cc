#include "testing/streaming_upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "testing/http_headers.h"

namespace vevodaz::testing {
namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A head read from `read_some` into `buffer`: request line and headers, then a Content-Length body.
template <typename ReadSome>
bool read_request(ReadSome read_some, std::string& buffer, StreamingUpstream::Request& out, std::string* line) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    long n = read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t pos = head.find("\r\n");
  std::string request_line = head.substr(0, pos);
  if (line) *line = request_line;
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  out = {};
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string header = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out.headers.emplace_back(header.substr(0, colon), value);
  }
  std::size_t length = 0;
  if (auto cl = out.header("content-length")) length = std::stoul(*cl);
  while (buffer.size() < length) {
    char chunk[4096];
    long n = read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  out.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> StreamingUpstream::Request::header(std::string_view name) const {
  return find_header(headers, name);
}

struct StreamingUpstream::Impl {
  struct Conn {
    std::mutex mutex;
    std::condition_variable cv;
    int fd = -1;
    SSL* ssl = nullptr;
    bool answered = false;   // the current exchange is complete
    bool closed = false;
    std::uint64_t requests = 0;  // requests read so far; the last one is the current exchange

    long read_some(char* out, std::size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, out, static_cast<int>(n));
        return r;
      }
      return ::recv(fd, out, n, 0);
    }
    bool write_all(std::string_view bytes) {
      if (ssl) {
        while (!bytes.empty()) {
          int r = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
          if (r <= 0) return false;
          bytes.remove_prefix(static_cast<std::size_t>(r));
        }
        return true;
      }
      return write_fd(fd, bytes);
    }
  };

  class ExchangeImpl final : public Exchange {
   public:
    ExchangeImpl(std::shared_ptr<Conn> conn, std::uint64_t number) : conn_(std::move(conn)), number_(number) {}
    // An exchange dropped unanswered ends its connection. One already answered leaves it alone,
    // even when the connection has meanwhile read its next request.
    ~ExchangeImpl() override {
      std::lock_guard lock(conn_->mutex);
      if (current() && !conn_->answered && !conn_->closed) {
        if (conn_->fd >= 0) ::shutdown(conn_->fd, SHUT_RDWR);
        conn_->closed = true;
        conn_->cv.notify_all();
      }
    }
    void write(std::string_view bytes) override { conn_->write_all(bytes); }
    void write_head(unsigned status, const Headers& headers) override {
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
      bool framed = false;
      for (const auto& [n, v] : headers) {
        framed |= same_header_name(n, "content-length") || same_header_name(n, "transfer-encoding");
        head += fmt::format("{}: {}\r\n", n, v);
      }
      if (!framed) head += "Transfer-Encoding: chunked\r\n";
      head += "\r\n";
      write(head);
    }
    void write_chunk(std::string_view data) override {
      write(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
    }
    void end_chunks() override {
      write("0\r\n\r\n");
      finish();
    }
    void finish() override {
      std::lock_guard lock(conn_->mutex);
      if (!current()) return;
      conn_->answered = true;
      conn_->cv.notify_all();
    }
    void close() override {
      std::lock_guard lock(conn_->mutex);
      if (conn_->fd >= 0) ::shutdown(conn_->fd, SHUT_RDWR);
      conn_->closed = true;
      conn_->cv.notify_all();
    }
    void reset() override {
      std::lock_guard lock(conn_->mutex);
      if (conn_->fd >= 0) {
        linger l{1, 0};
        ::setsockopt(conn_->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(conn_->fd);
        conn_->fd = -1;
      }
      conn_->closed = true;
      conn_->cv.notify_all();
    }

   private:
    // Under conn_->mutex.
    bool current() const { return conn_->requests == number_; }

    std::shared_ptr<Conn> conn_;
    std::uint64_t number_;
  };

  explicit Impl(std::optional<Tls> tls) {
    // OpenSSL writes with write(2) (session tickets, alerts) to peers that may have gone.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
      BIO_free(cert_bio);
      BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
      BIO_free(key_bio);
      if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        throw std::runtime_error("bad test certificate or key");
      }
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    listen_fd = listen_loopback(port);
    acceptor = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      ::shutdown(listen_fd, SHUT_RDWR);
      for (auto& c : conns) {
        std::lock_guard conn_lock(c->mutex);
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        c->closed = true;
        c->cv.notify_all();
      }
    }
    acceptor.join();
    for (auto& t : threads) t.join();
    ::close(listen_fd);
    if (ctx) SSL_CTX_free(ctx);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      conns.push_back(conn);
      ++accepted;
      threads.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(const std::shared_ptr<Conn>& conn) {
    if (ctx) {
      conn->ssl = SSL_new(ctx);
      SSL_set_fd(conn->ssl, conn->fd);
      if (SSL_accept(conn->ssl) != 1) {
        end(conn);
        return;
      }
    }
    std::string buffer;
    for (;;) {
      Request request;
      if (!read_request([&](char* out, std::size_t n) { return conn->read_some(out, n); }, buffer, request, nullptr)) {
        break;
      }
      std::optional<std::pair<unsigned, std::string>> at_once;
      {
        std::lock_guard lock(mutex);
        if (auto_answer) {
          at_once = auto_answer;
          ++answered_at_once;
        }
      }
      if (at_once) {
        const std::string answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n\r\n{}", at_once->first,
                                               reason(at_once->first), at_once->second.size(), at_once->second);
        if (!conn->write_all(answer)) break;
        continue;
      }
      std::shared_ptr<ExchangeImpl> exchange;
      {
        std::lock_guard lock(conn->mutex);
        conn->answered = false;
        exchange = std::make_shared<ExchangeImpl>(conn, ++conn->requests);
      }
      exchange->request = std::move(request);
      {
        std::lock_guard lock(mutex);
        exchanges.push_back(exchange);
        cv.notify_all();
      }
      exchange.reset();
      std::unique_lock lock(conn->mutex);
      conn->cv.wait(lock, [&] { return conn->answered || conn->closed; });
      if (conn->closed) break;
    }
    end(conn);
  }

  void end(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(conn->mutex);
    if (conn->ssl) {
      SSL_free(conn->ssl);
      conn->ssl = nullptr;
    }
    if (conn->fd >= 0) {
      ::close(conn->fd);
      conn->fd = -1;
    }
    conn->closed = true;
  }

  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;                          // guarded by mutex
  std::vector<std::shared_ptr<Conn>> conns;        // guarded by mutex
  std::vector<std::thread> threads;                // guarded by mutex
  std::deque<std::shared_ptr<Exchange>> exchanges;  // guarded by mutex
  int accepted = 0;                                // guarded by mutex
  std::optional<std::pair<unsigned, std::string>> auto_answer;  // guarded by mutex
  int answered_at_once = 0;                         // guarded by mutex
};

StreamingUpstream::StreamingUpstream(std::optional<Tls> tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}
StreamingUpstream::~StreamingUpstream() = default;

std::uint16_t StreamingUpstream::port() const { return impl_->port; }

std::string StreamingUpstream::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ctx ? "https" : "http", impl_->port);
}

std::shared_ptr<StreamingUpstream::Exchange> StreamingUpstream::next_exchange() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return !impl_->exchanges.empty(); });
  auto e = impl_->exchanges.front();
  impl_->exchanges.pop_front();
  return e;
}

void StreamingUpstream::answer_every_request(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->auto_answer.emplace(status, std::move(body));
}

int StreamingUpstream::answered_at_once() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answered_at_once;
}

int StreamingUpstream::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// ---------------------------------------------------------------------------------------------

struct RecordingProxy::Impl {
  Impl() {
    listen_fd = listen_loopback(port);
    acceptor = std::thread([this] { accept_loop(); });
  }
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      ::shutdown(listen_fd, SHUT_RDWR);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor.join();
    for (auto& t : threads) t.join();
    ::close(listen_fd);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  int connect_to(const std::string& host, const std::string& port_text) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string h = host;
    std::string p = port_text;
    {
      std::lock_guard lock(mutex);
      if (auto it = connect_map.find(host + ":" + port_text); it != connect_map.end()) {
        h = "127.0.0.1";
        p = std::to_string(it->second);
      }
    }
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    // Names under the reserved ".test" domain reach this machine, so tests can use non-loopback
    // names (which clients send through a proxy) for local servers.
    if (h.ends_with(".test")) h = "127.0.0.1";
    if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
      std::lock_guard lock(mutex);
      fds.push_back(fd);
    }
    return fd;
  }

  static void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !write_fd(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  void serve(int fd) {
    std::string buffer;
    StreamingUpstream::Request request;
    std::string line;
    if (!read_request([&](char* out, std::size_t n) { return ::recv(fd, out, n, 0); }, buffer, request, &line)) {
      return;
    }
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    std::string authority;
    std::string origin_target = "/";
    if (request.method == "CONNECT") {
      authority = request.target;
    } else {
      std::string_view t = request.target;
      auto scheme_end = t.find("://");
      if (scheme_end == std::string_view::npos) return;
      t.remove_prefix(scheme_end + 3);
      auto slash = t.find('/');
      authority = std::string(t.substr(0, slash));
      if (slash != std::string_view::npos) origin_target = std::string(t.substr(slash));
    }
    auto colon = authority.rfind(':');
    std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    std::string port_text = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    int upstream = connect_to(host, port_text);
    if (upstream < 0) {
      write_fd(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (request.method == "CONNECT") {
      write_fd(fd, "HTTP/1.1 200 Connection Established\r\n\r\n");
      if (!buffer.empty()) write_fd(upstream, buffer);
    } else {
      std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, origin_target);
      for (const auto& [n, v] : request.headers) {
        if (same_header_name(n, "proxy-connection") || same_header_name(n, "proxy-authorization")) continue;
        head += fmt::format("{}: {}\r\n", n, v);
      }
      head += "\r\n";
      write_fd(upstream, head + request.body + buffer);
    }
    pump(fd, upstream);
  }

  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  bool stopping = false;             // guarded by mutex
  std::vector<int> fds;              // guarded by mutex; closed by the process end of each test
  std::vector<std::thread> threads;  // guarded by mutex
  std::vector<std::string> lines;    // guarded by mutex
  std::map<std::string, std::uint16_t> connect_map;  // guarded by mutex
};

RecordingProxy::RecordingProxy() : impl_(std::make_unique<Impl>()) {}
RecordingProxy::~RecordingProxy() {
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mutex);
    fds = impl_->fds;
  }
  impl_.reset();
  for (int fd : fds) ::close(fd);
}

std::uint16_t RecordingProxy::port() const { return impl_->port; }
std::string RecordingProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
void RecordingProxy::map_connect(std::string authority, std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->connect_map[std::move(authority)] = port;
}
std::vector<std::string> RecordingProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace vevodaz::testing
