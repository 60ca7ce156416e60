/*
 * Runs a one-connection HTTP server on a background thread that publishes the request it reads and
 * sends an answer only when told to. The test side and the thread share the mutex-guarded fields
 * of Impl. The thread reports progress through the condition variable, while the test side sets a
 * field and then writes to a pipe, which ends the thread's poll. The thread keeps reading after
 * the request so that it can notice the client closing.
 */
#include "testing/held_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vevodaz::testing {

struct HeldUpstream::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};  // a byte written to wake[1] makes the thread look at the commands
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> request;  // guarded by mutex
  bool closed = false;                 // guarded by mutex
  std::optional<std::string> answer;   // guarded by mutex: to send, once
  bool stopping = false;               // guarded by mutex
  std::thread thread;

  void poke() const {
    const char byte = 0;
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Waits for `fd` (if any) to be readable or for a poke; true when `fd` is readable (or hung up).
  bool wait(int fd) const {
    // With a negative fd only the first entry is polled, so the call sleeps until a poke.
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    while (::poll(fds, fd < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) {
      char drain[64];
      // Takes up to 64 pokes at once. Merging them loses nothing, because the byte carries no
      // meaning: the command is in the guarded fields.
      static_cast<void>(::read(wake[0], drain, sizeof drain));
    }
    return fd >= 0 && fds[1].revents != 0;
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void mark_closed() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }

  void serve() {
    int conn = -1;
    while (conn < 0) {
      const bool ready = wait(listener);
      // Tested before accept, so stopping with no client leaves no connection to close.
      if (stopped()) return;
      if (ready) conn = ::accept(listener, nullptr, nullptr);
    }
    std::string head;
    bool open = true;
    char buf[4096];
    // The whole text is searched after each read, so a blank line split across two reads is still
    // found.
    while (open && head.find("\r\n\r\n") == std::string::npos) {
      const bool ready = wait(conn);
      if (stopped()) break;
      if (!ready) continue;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) {
        head.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open = false;
        mark_closed();
      }
    }
    if (open && !stopped()) {
      std::lock_guard lock(mutex);
      request = head;
      changed.notify_all();
    }
    bool answered = false;
    while (!stopped()) {
      // A connection at end of file stays readable for poll, so once it is closed the loop waits
      // on pokes alone; otherwise it would spin.
      const bool ready = wait(open ? conn : -1);
      if (ready) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) {
          open = false;
          mark_closed();
        }
      }
      std::optional<std::string> bytes;
      {
        std::lock_guard lock(mutex);
        // Copied under the lock so that the sends below run without holding it. Once answered is
        // set, a later answer is ignored.
        if (!answered && answer) bytes = answer;
      }
      if (bytes) {
        answered = true;
        std::size_t sent = 0;
        while (open && sent < bytes->size()) {
          // MSG_NOSIGNAL turns a write to a departed client into an error return instead of a
          // SIGPIPE that would end the test process. A short write continues from sent.
          const ssize_t n = ::send(conn, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
      }
    }
    ::close(conn);
  }
};

HeldUpstream::HeldUpstream() : impl_(std::make_unique<Impl>()) {
  if (::pipe(impl_->wake) != 0) throw std::runtime_error("HeldUpstream: pipe");
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 4) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("HeldUpstream: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, because serve() uses the listener and the pipe at once. The raw pointer stays
  // valid since the destructor joins before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HeldUpstream::~HeldUpstream() {
  {
    std::lock_guard lock(impl_->mutex);
    // Must be set before the poke: a thread woken earlier would see no stop, sleep again, and
    // leave join() blocked.
    impl_->stopping = true;
  }
  impl_->poke();
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t HeldUpstream::port() const { return impl_->port; }

std::string HeldUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string HeldUpstream::wait_for_request() {
  std::unique_lock lock(impl_->mutex);
  // The predicate also covers a request that arrived before this call. The request is never
  // cleared, so a repeated call returns the same text.
  impl_->changed.wait(lock, [&] { return impl_->request.has_value(); });
  return *impl_->request;
}

void HeldUpstream::wait_for_close() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->closed; });
}

void HeldUpstream::answer(std::string bytes) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(bytes);
  }
  impl_->poke();
}

}  // namespace vevodaz::testing
