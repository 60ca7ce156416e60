#include "tool-config/own/byok_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/text/utf8.h"

namespace vevodaz::tool_config::own {
namespace {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;
using Failure = std::unexpected<ByokFailure>;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds to wait in poll for `left`, rounded up so a short remainder does not spin.
int poll_ms(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, std::numeric_limits<int>::max()));
}

ByokFailure io_failure(int err) {
  return err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK ? ByokFailure::TimedOut : ByokFailure::Broken;
}

// A numeric IPv4 or IPv6 address and a port as a socket address; none when `host` is neither.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

std::optional<Endpoint> endpoint_of(const std::string& host, std::uint16_t port) {
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
    e.family = AF_INET;
    return e;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

bool connect_within(int fd, const Endpoint& to, std::chrono::milliseconds timeout, const Now& now) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto deadline = now() + timeout;
  while (true) {
    auto left = deadline - now();
    if (left <= Clock::duration::zero()) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, poll_ms(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;  // the loop head decides whether the deadline has passed
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// The connected stream with the exchange's absolute deadline: every single read and write waits
// at most until the deadline, and fails as timed out once it has passed.
class DeadlineStream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline, Now now) : fd_(fd), deadline_(deadline), now_(std::move(now)) {}

  // Reads up to `n` bytes; 0 means the peer closed.
  std::expected<std::size_t, ByokFailure> read_some(char* out, std::size_t n) {
    while (true) {
      if (auto ready = wait(POLLIN); !ready) return Failure(ready.error());
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Failure(io_failure(errno));
    }
  }

  std::expected<void, ByokFailure> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (auto ready = wait(POLLOUT); !ready) return Failure(ready.error());
      ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put == 0) return Failure(ByokFailure::Broken);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Failure(io_failure(errno));
    }
    return {};
  }

 private:
  // Waits for readiness until the deadline; a deadline that has passed counts as timed out.
  std::expected<void, ByokFailure> wait(short events) {
    while (true) {
      auto left = deadline_ - now_();
      if (left <= Clock::duration::zero()) return Failure(ByokFailure::TimedOut);
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, poll_ms(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure(ByokFailure::Broken);
      if (n == 0) continue;  // the loop head decides whether the deadline has passed
      return {};
    }
  }

  int fd_;
  Clock::time_point deadline_;
  Now now_;
};

// The buffered reader over the deadline stream (8,192 bytes of buffer).
class Reader {
 public:
  explicit Reader(DeadlineStream& stream) : stream_(stream) {}

  // One byte, or none at the end of the stream.
  std::expected<std::optional<char>, ByokFailure> next() {
    if (pos_ == len_) {
      auto got = stream_.read_some(buf_, sizeof buf_);
      if (!got) return Failure(got.error());
      if (*got == 0) return std::optional<char>();
      pos_ = 0;
      len_ = *got;
    }
    return std::optional<char>(buf_[pos_++]);
  }

  // Exactly `n` bytes appended to `out`; the stream ending first is Broken.
  std::expected<void, ByokFailure> read_exact(std::string& out, std::size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        auto got = stream_.read_some(buf_, sizeof buf_);
        if (!got) return Failure(got.error());
        if (*got == 0) return Failure(ByokFailure::Broken);
        pos_ = 0;
        len_ = *got;
      }
      std::size_t take = std::min(n, len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Appends until the peer closes, failing once more than `limit` bytes have arrived.
  std::expected<void, ByokFailure> read_to_end(std::string& out, std::size_t limit) {
    while (true) {
      if (pos_ < len_) {
        out.append(buf_ + pos_, len_ - pos_);
        pos_ = len_;
        if (out.size() > limit) return Failure(ByokFailure::Broken);
      }
      auto got = stream_.read_some(buf_, sizeof buf_);
      if (!got) return Failure(got.error());
      if (*got == 0) return {};
      pos_ = 0;
      len_ = *got;
    }
  }

 private:
  DeadlineStream& stream_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};


// One line including its line feed, at most `limit` bytes (the line feed counts), valid UTF-8.
std::expected<std::string, ByokFailure> read_line_limited(Reader& reader, std::size_t limit) {
  std::string line;
  while (true) {
    auto c = reader.next();
    if (!c) return Failure(c.error());
    if (!*c) return Failure(ByokFailure::Broken);
    if (line.size() + 1 > limit) return Failure(ByokFailure::Broken);
    line += **c;
    if (**c == '\n') break;
  }
  if (!formats::text::is_valid_utf8(line)) return Failure(ByokFailure::Broken);
  return line;
}

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Digits of `base` with one optional leading "+"; nothing else, no overflow of T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char ch : s) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    auto e = s.find_first_of(kSpace, i);
    out.push_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return out;
}

std::expected<std::string, ByokFailure> read_chunked(Reader& reader) {
  std::string body;
  while (true) {
    auto line = read_line_limited(reader, kByokMaxChunkLine);
    if (!line) return Failure(line.error());
    std::string_view size_text = trim(*line);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) return Failure(ByokFailure::Broken);
    if (*size == 0) {
      std::size_t total = 0;
      while (true) {
        auto trailer = read_line_limited(reader, kByokMaxHeadLine);
        if (!trailer) return Failure(trailer.error());
        total += trailer->size();
        if (total > kByokMaxHead) return Failure(ByokFailure::Broken);
        if (trim(*trailer).empty()) return body;
      }
    }
    if (*size > kByokMaxBody - body.size()) return Failure(ByokFailure::Broken);
    if (auto r = reader.read_exact(body, static_cast<std::size_t>(*size)); !r) return Failure(r.error());
    std::string crlf;
    if (auto r = reader.read_exact(crlf, 2); !r) return Failure(r.error());
    if (crlf != "\r\n") return Failure(ByokFailure::Broken);
  }
}

std::expected<ByokResponse, ByokFailure> read_response(Reader& reader) {
  std::optional<std::uint16_t> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t head_bytes = 0;
  while (true) {
    auto raw = read_line_limited(reader, kByokMaxHeadLine);
    if (!raw) return Failure(raw.error());
    head_bytes += raw->size();
    if (head_bytes > kByokMaxHead) return Failure(ByokFailure::Broken);
    std::string_view line(*raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    if (!status) {
      auto fields = split_ws(line);
      if (fields.size() < 2) return Failure(ByokFailure::Broken);
      status = parse_unsigned<std::uint16_t>(fields[1], 10);
      if (!status) return Failure(ByokFailure::Broken);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  if (!status) return Failure(ByokFailure::Broken);

  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  };
  ByokResponse response{*status, {}};
  if (const auto* te = header("transfer-encoding"); te != nullptr && ascii_lower(*te).find("chunked") != std::string::npos) {
    auto body = read_chunked(reader);
    if (!body) return Failure(body.error());
    response.body = std::move(*body);
  } else if (const auto* cl = header("content-length")) {
    auto length = parse_unsigned<std::uint64_t>(*cl, 10);
    if (!length || *length > kByokMaxBody) return Failure(ByokFailure::Broken);
    if (auto r = reader.read_exact(response.body, static_cast<std::size_t>(*length)); !r) return Failure(r.error());
  } else {
    if (auto r = reader.read_to_end(response.body, kByokMaxBody); !r) return Failure(r.error());
  }
  return response;
}

}  // namespace

std::expected<ByokResponse, ByokFailure> Client::send(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& body) const {
  const Now clock = now ? now : Now([] { return Clock::now(); });
  auto to = endpoint_of(host, port);
  if (!to) return Failure(ByokFailure::Unreachable);
  Socket socket(::socket(to->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0 || !connect_within(socket.fd(), *to, connect_timeout, clock)) {
    return Failure(ByokFailure::Unreachable);
  }
  DeadlineStream stream(socket.fd(), clock() + request_timeout, clock);

  const std::string authority =
      to->family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n",
                                 method, path, authority);
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";
  if (auto r = stream.write_all(head); !r) return Failure(r.error());
  if (body) {
    if (auto r = stream.write_all(*body); !r) return Failure(r.error());
  }
  Reader reader(stream);
  return read_response(reader);
}

}  // namespace vevodaz::tool_config::own
