#include "engine/proxy/upstream/curl_multi.h"

#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "engine/core/async_deliver.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::http_client::detail {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using HeadResult = std::expected<Head, SendError>;

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveIdle = 60;
constexpr long kKeepAliveInterval = 15;
constexpr int kKeepAliveProbes = 3;
constexpr long kMaxIdleConnectionAge = 90;
// Idle easy handles kept for reuse, per origin and in all. A handle holds curl's receive buffer
// (and its send buffer once it uploaded a large body): tens of kilobytes each.
constexpr std::size_t kIdleHandlesPerOrigin = 64;
constexpr std::size_t kIdleHandlesInAll = 256;
// Connections kept open for reuse per origin once their transfers are done. A transfer that would
// open a connection beyond this many to its origin has it closed when it ends.
constexpr std::size_t kIdleConnectionsPerHost = 10;
// Connections curl's cache keeps in all. Fixed, so that the per-origin rule decides: curl's own
// default (four per transfer still in the multi) closes kept connections as a burst drains.
constexpr long kIdleConnectionsInAll = 256;
constexpr std::string_view kCancelled = "operation cancelled";

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "scheme://authority" of an absolute URL: the key under which idle easy handles are kept.
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return end == std::string_view::npos ? url : url.substr(0, end);
}

// The wake-up seam (`set_wake_up_seam_for_testing`): looked at without the lock while none is set.
std::atomic<bool> g_wake_up_seam_set{false};
std::mutex& wake_up_seam_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::chrono::milliseconds)>& wake_up_seam() {
  static std::function<void(std::chrono::milliseconds)> seam;
  return seam;
}

// Runs the seam under its lock, so that removing it waits for a call in progress.
void report_wake_up(std::chrono::steady_clock::time_point at) {
  if (!g_wake_up_seam_set.load(std::memory_order_acquire)) return;
  const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  std::lock_guard lock(wake_up_seam_mutex());
  if (const auto& seam = wake_up_seam()) seam(ahead);
}

class Core;

// The most bytes of an event stream a transfer holds for a reader that has not taken them yet.
// Other bodies are held one delivery at a time: their reader, taking each, drives the next read.
constexpr std::size_t kHeldEventBytes = 64 * 1024;

class Transfer final : public CurlTransfer, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Core> core, TransferOptions options);
  ~Transfer() override;

  // Sets every curl option; false with a reason when curl refuses one.
  bool setup(std::string& error);

  asio::awaitable<HeadResult> head() override;
  std::shared_ptr<BodyStream> body() override;
  void abandon() override;
  asio::awaitable<BodyRead> read();
  // Abandons the transfer and ends a pending read with "operation cancelled" (later reads too).
  void end_reads();

  // Strand side.
  std::size_t on_header(const char* data, std::size_t len);
  std::size_t on_write(const char* data, std::size_t len);
  void on_done(CURLcode code);
  // The end of a call into curl that delivered event-stream bytes: a waiting reader gets all of
  // them at once.
  void wake_reader();
  void fail_start(std::string text);
  // The context is going away: its waiting coroutines are destroyed, not resumed.
  void drop_waiters() {
    std::lock_guard lock(mutex_);
    head_waiter_ = nullptr;
    read_waiter_ = nullptr;
  }

  CURL* easy() const { return easy_; }
  // "scheme://authority" of the request URL.
  std::string_view origin() const { return origin_of(options_.url); }
  // The multi whose socket hooks this transfer's connections report to (set by `setup`; null
  // without one). Valid while the transfer is in that multi, the only time curl calls the hooks.
  Core* socket_core() const { return socket_core_; }
  bool in_multi = false;  // strand only

 private:
  void complete_head(HeadResult result);
  void cancel_head();
  void cancel_read();
  // What a read takes from the queue (mutex_ held): everything queued, as one string, except at
  // the body's first read, which takes the first piece alone: the answer's first bytes are passed
  // on at once, not after what a converter makes of the rest of that socket read.
  std::string take_queued();
  SendError send_error(CURLcode code) const;

  std::weak_ptr<Core> core_;
  Core* socket_core_ = nullptr;
  TransferOptions options_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Strand only.
  std::vector<std::pair<std::string, std::string>> building_;
  bool head_seen_ = false;
  // The answer is an event stream: what arrives while its reader is busy waits, up to the bound.
  bool event_stream_ = false;
  // Event-stream bytes arrived for a waiting reader during the current call into curl.
  bool wake_due_ = false;
  // A read has taken body bytes.
  bool body_taken_ = false;
  // The transfer ran to its end with a whole answer: its handle may serve another one. A failed,
  // cancelled or abandoned transfer never hands its handle on.
  bool completed_ = false;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<HeadResult> head_result_;
  std::move_only_function<void(HeadResult)> head_waiter_;
  // What curl delivered and the reader has not taken yet, as delivered, and its size.
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool finished_ = false;
  std::optional<std::string> body_error_;
  bool paused_ = false;
  bool abandoned_ = false;
  std::move_only_function<void(BodyRead)> read_waiter_;
};

struct Socket {
  explicit Socket(const Strand& strand) : descriptor(strand) {}
  ~Socket() {
    // The descriptor belongs to curl: never let Asio close it.
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  int want = 0;
  bool waiting_read = false;
  bool waiting_write = false;
};

// The curl multi of one execution context. All members are used on `strand` only, except
// construction, `shutdown` (run by the context's shutdown, when no handler runs any more) and the
// posting functions.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {
    // `executor` is the context's own (see `context_executor`): curl's work is serialised by this
    // strand alone, never also by the strand of whichever connection made the multi.
    timer_.emplace(strand);
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnectionsInAll);
  }
  ~Core() {
    shutdown();
    close_pool();
    curl_multi_cleanup(multi_);
    sockets_.clear();
  }

  // An easy handle for a transfer to `origin`: an idle one of that origin (its options were reset
  // when it was put back), else a new one; null when curl cannot make one. Any thread.
  CURL* take_easy(std::string_view origin) {
    {
      std::lock_guard lock(pool_mutex_);
      if (auto it = idle_.find(origin); it != idle_.end() && !it->second.empty()) {
        CURL* easy = it->second.back();
        it->second.pop_back();
        --idle_count_;
        ++stats_.reused;
        return easy;
      }
      ++stats_.created;
    }
    return curl_easy_init();
  }

  // Takes back the handle of a transfer that ran to its end and is out of the multi: every option
  // is reset (headers, method, body, proxy, timeouts, version, callbacks and their data), so nothing
  // of that request reaches the next. Kept for `origin` while the pool has room, else closed.
  // Any thread.
  void give_back_easy(std::string_view origin, CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(pool_mutex_);
      if (!pool_closed_ && idle_count_ < kIdleHandlesInAll) {
        auto it = idle_.find(origin);
        if (it == idle_.end()) it = idle_.emplace(std::string(origin), std::vector<CURL*>()).first;
        if (it->second.size() < kIdleHandlesPerOrigin) {
          it->second.push_back(easy);
          ++idle_count_;
          return;
        }
      }
    }
    curl_easy_cleanup(easy);
  }

  HandleStats handle_stats() {
    std::lock_guard lock(pool_mutex_);
    HandleStats out = stats_;
    out.idle = idle_count_;
    return out;
  }

  // add, remove and unpause are dispatched: called from a thread of the context while the multi
  // is idle, they run at once on that thread (the request goes out without waiting for another
  // thread to wake up); otherwise they queue on the strand. Never called from inside a curl callback.
  void add(std::shared_ptr<Transfer> t) {
    asio::dispatch(strand, [self = shared_from_this(), t = std::move(t)] {
      if (self->closed_) {
        t->fail_start("the HTTP client is shut down");
        return;
      }
      self->running_[t->easy()] = t;
      t->in_multi = true;
      self->limit_kept_connections(*t);
      CURLMcode rc = CURLM_OK;
      self->drive([&] { rc = curl_multi_add_handle(self->multi_, t->easy()); });
      if (rc != CURLM_OK) {
        self->running_.erase(t->easy());
        t->in_multi = false;
        t->fail_start(curl_multi_strerror(rc));
      }
    });
  }

  void remove(std::shared_ptr<Transfer> t) {
    asio::dispatch(strand, [self = shared_from_this(), t = std::move(t)] {
      if (!t->in_multi) return;
      t->in_multi = false;
      self->running_.erase(t->easy());
      self->drive([&] { curl_multi_remove_handle(self->multi_, t->easy()); });
    });
  }

  void unpause(std::shared_ptr<Transfer> t) {
    asio::dispatch(strand, [self = shared_from_this(), t = std::move(t)] {
      if (!t->in_multi) return;
      self->drive([&] { curl_easy_pause(t->easy(), CURLPAUSE_CONT); });
    });
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    for (auto& [easy, t] : running_) {
      t->in_multi = false;
      curl_multi_remove_handle(multi_, easy);
      t->drop_waiters();
    }
    running_.clear();
    to_wake_.clear();
    for (auto& [fd, s] : sockets_) {
      if (s->descriptor.is_open()) s->descriptor.release();
    }
    sockets_.clear();
    timer_.reset();
    close_pool();
  }

  // Called by curl's close-socket hook, and when curl stops watching a socket that is not one of
  // its connections: the socket leaves the reactor.
  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->want = 0;
    if (it->second->descriptor.is_open()) it->second->descriptor.release();
    sockets_.erase(it);
  }

  // curl made a connection socket for a transfer to `origin` (its socket-option hook). The number
  // may still be known from a socket curl closed without saying so: that registration is stale and
  // goes first.
  void opened(curl_socket_t fd, std::string_view origin) {
    forget(fd);
    drop_connection(fd);
    auto it = origins_.find(origin);
    if (it == origins_.end()) it = origins_.emplace(std::string(origin), OriginConnections{}).first;
    ++it->second.open;
    connections_.emplace(fd, Connection{&it->second, false});
  }

  // curl's close-socket hook.
  void closing(curl_socket_t fd) {
    forget(fd);
    drop_connection(fd);
  }

  Strand strand;

 private:
  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Core*>(userp);
    auto connection = self->connections_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // A connection going back to curl's cache keeps its place in the reactor, unwatched, for the
      // next transfer on it: no registration, mode change and removal per request. It leaves the
      // reactor when curl closes it. Any other socket leaves now.
      if (connection != self->connections_.end()) {
        self->park(fd);
        if (!std::exchange(connection->second.parked, true)) ++connection->second.origin->parked;
      } else {
        self->forget(fd);
      }
      return 0;
    }
    if (connection != self->connections_.end() && std::exchange(connection->second.parked, false)) {
      --connection->second.origin->parked;
    }
    auto& s = self->sockets_[fd];
    if (!s) {
      s = std::make_shared<Socket>(self->strand);
      boost::system::error_code ec;
      s->descriptor.assign(fd, ec);
      if (ec) {
        self->sockets_.erase(fd);
        return -1;
      }
    }
    s->want = what;
    self->arm(fd, s);
    return 0;
  }

  // curl names its next deadline here. The reactor's timer is moved only when that deadline comes
  // earlier than the one it is set for: a later one is met by the wake-up already set, which then
  // waits on for the rest (`on_timer`). When curl waits for nothing any more (its transfers are
  // done or gone) the wake-up is cancelled: a wake-up left set would be work of the context, and a
  // context run until it has no work would wait for it, up to a whole request's deadline.
  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Core*>(userp);
    if (!self->timer_) return 0;
    if (timeout_ms < 0) {
      self->deadline_.reset();
      if (std::exchange(self->timer_armed_, false)) self->timer_->cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // "At once": served right after the curl call in progress returns when that call was made
      // by `drive`, else by a posted call; either way without setting the reactor's timer for
      // it. An extra call (should curl move its timeout before this runs) only finds nothing due.
      self->deadline_.reset();
      if (self->driving_) {
        self->due_now_ = true;
        return 0;
      }
      self->post_timeout_action();
      return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->deadline_ = deadline;
    if (self->timer_armed_ && self->timer_->expiry() <= deadline) return 0;
    self->set_timer(deadline);
    return 0;
  }

  void set_timer(std::chrono::steady_clock::time_point at) {
    timer_->expires_at(at);  // ends a wait already set, with operation_aborted
    timer_armed_ = true;
    report_wake_up(at);
    const std::uint64_t generation = ++timer_generation_;
    timer_->async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      auto core = weak.lock();
      if (ec || !core || core->closed_ || generation != core->timer_generation_) return;
      core->on_timer();
    });
  }

  void on_timer() {
    timer_armed_ = false;
    if (!deadline_) return;  // curl no longer waits for anything
    if (*deadline_ > std::chrono::steady_clock::now()) {
      set_timer(*deadline_);
      return;
    }
    deadline_.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  // Closes every idle handle; later ones are closed as they come back.
  void close_pool() {
    std::unordered_map<std::string, std::vector<CURL*>, OriginHash, std::equal_to<>> idle;
    {
      std::lock_guard lock(pool_mutex_);
      pool_closed_ = true;
      idle.swap(idle_);
      idle_count_ = 0;
    }
    for (auto& [origin, handles] : idle) {
      for (CURL* easy : handles) curl_easy_cleanup(easy);
    }
  }

  // A transfer that finds no idle connection to its origin opens one; once `kIdleConnectionsPerHost`
  // are open there, that one is closed when its transfer ends (curl's forbid-reuse), so no more
  // than that many wait idle for the origin afterwards. Connections of one origin that serve many
  // transfers at once (HTTP/2) count once. Counted as each transfer starts: the handle is not in
  // the multi yet.
  void limit_kept_connections(Transfer& t) {
    auto it = origins_.find(t.origin());
    if (it == origins_.end() || it->second.parked > 0 || it->second.open < kIdleConnectionsPerHost) return;
    curl_easy_setopt(t.easy(), CURLOPT_FORBID_REUSE, 1L);
  }

  void drop_connection(curl_socket_t fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    OriginConnections& origin = *it->second.origin;
    --origin.open;
    if (it->second.parked) --origin.parked;
    connections_.erase(it);
  }

  // Stops watching a connection curl keeps for later; waits still set end as cancelled.
  void park(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->want = 0;
    boost::system::error_code ec;
    it->second->descriptor.cancel(ec);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    if ((s->want & CURL_POLL_IN) && !s->waiting_read) {
      s->waiting_read = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), fd, s](boost::system::error_code ec) {
                                 s->waiting_read = false;
                                 self->waited(fd, s, ec, CURL_CSELECT_IN);
                               });
    }
    if ((s->want & CURL_POLL_OUT) && !s->waiting_write) {
      s->waiting_write = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), fd, s](boost::system::error_code ec) {
                                 s->waiting_write = false;
                                 self->waited(fd, s, ec, CURL_CSELECT_OUT);
                               });
    }
  }

  // A wait ended. One cancelled by `park` may end after the next transfer on the connection
  // asked for the socket again (its wait was not set then, as this one still counted): it is set
  // now.
  void waited(curl_socket_t fd, const std::shared_ptr<Socket>& s, boost::system::error_code ec, int bits) {
    if (!ec) {
      ready(fd, s, bits);
    } else if (ec == asio::error::operation_aborted && !closed_ && current(fd, s)) {
      arm(fd, s);
    }
  }

  bool current(curl_socket_t fd, const std::shared_ptr<Socket>& s) const {
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second == s;
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Socket>& s, int bits) {
    if (closed_ || !current(fd, s)) return;
    action(fd, bits);
    settle(fd);
  }

  // Asio's reactor reports edges while curl expects levels: curl reads one buffer per call and
  // may leave bytes in the socket. A socket still wanted and still ready is served again at once
  // rather than waited on.
  void settle(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || closed_) return;
    auto s = it->second;
    pollfd p{fd, 0, 0};
    if (s->want & CURL_POLL_IN) p.events |= POLLIN;
    if (s->want & CURL_POLL_OUT) p.events |= POLLOUT;
    int bits = 0;
    if (p.events != 0 && ::poll(&p, 1, 0) > 0) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
      bits &= ((s->want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) | ((s->want & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0);
    }
    if (bits != 0) {
      asio::post(strand, [self = shared_from_this(), fd, s, bits] { self->ready(fd, s, bits); });
      return;
    }
    arm(fd, s);
  }

  void action(curl_socket_t fd, int bits) {
    drive([&] {
      int running = 0;
      curl_multi_socket_action(multi_, fd, bits, &running);
    });
  }

  // Makes a call into curl, then collects the finished transfers; a timeout of "at once" that curl
  // names meanwhile is served here, on this thread, rather than by a wake-up of its own. A few
  // rounds at most: a multi that keeps asking is then served by posted calls, between other work.
  template <typename Call>
  void drive(Call&& call) {
    constexpr int kInlineRounds = 4;
    if (driving_) {
      // Reached from inside an outer `drive` (a strand call run inline): that one collects.
      std::forward<Call>(call)();
      return;
    }
    driving_ = true;
    due_now_ = false;
    std::forward<Call>(call)();
    check_done();
    for (int round = 0; due_now_ && !closed_ && round < kInlineRounds; ++round) {
      due_now_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      check_done();
    }
    driving_ = false;
    wake_readers();
    if (due_now_ && !closed_) {
      due_now_ = false;
      post_timeout_action();
    }
  }

  // Event-stream bytes curl delivered in pieces (one per HTTP chunk, so often one per event) reach
  // their reader as one read, once the call that read them from the socket is over: the events of
  // one upstream read are converted together and leave in one write, and none waits for a later
  // read.
  void wake_readers() {
    while (!to_wake_.empty()) {
      std::vector<std::shared_ptr<Transfer>> waking;
      waking.swap(to_wake_);
      for (auto& t : waking) t->wake_reader();
    }
  }

  // Curl's timeout served by a call posted to the strand, between other work.
  void post_timeout_action() {
    asio::post(strand, [weak = weak_from_this()] {
      auto core = weak.lock();
      if (!core || core->closed_) return;
      core->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

 public:
  // A transfer whose reader waits got event-stream bytes in the current call into curl.
  void wake_after_call(std::shared_ptr<Transfer> t) {
    if (!driving_) {
      asio::post(strand, [t = std::move(t)] { t->wake_reader(); });
      return;
    }
    to_wake_.push_back(std::move(t));
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      auto t = it->second;
      running_.erase(it);
      t->in_multi = false;
      curl_multi_remove_handle(multi_, easy);
      t->on_done(code);
    }
  }

 private:
  struct OriginHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  CURLM* multi_ = nullptr;
  // Reset at shutdown: the context's reactor may go before this object does.
  std::optional<asio::steady_timer> timer_;
  // What curl last asked for (none: nothing), and whether a wake-up is set on `timer_`.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_armed_ = false;
  // Inside `drive`, and whether curl asked meanwhile to be called at once.
  bool driving_ = false;
  bool due_now_ = false;
  std::vector<std::shared_ptr<Transfer>> to_wake_;
  std::uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Per origin: curl's connections open to it and those of them idle in curl's cache.
  struct OriginConnections {
    std::size_t open = 0;
    std::size_t parked = 0;
  };
  // Entries stay once made (one per origin this context has reached), so pointers to them hold.
  std::unordered_map<std::string, OriginConnections, OriginHash, std::equal_to<>> origins_;
  struct Connection {
    OriginConnections* origin = nullptr;
    bool parked = false;  // back in curl's cache, unwatched
  };
  // The sockets that are curl's connections (made through its socket-option hook, not closed yet).
  std::unordered_map<curl_socket_t, Connection> connections_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  bool closed_ = false;

  std::mutex pool_mutex_;
  // Guarded by pool_mutex_.
  std::unordered_map<std::string, std::vector<CURL*>, OriginHash, std::equal_to<>> idle_;
  std::size_t idle_count_ = 0;
  bool pool_closed_ = false;
  HandleStats stats_;
};

// One Core per execution context, shut down with it.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;

  explicit CurlService(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~CurlService() override {
    std::lock_guard lock(mutex_);
    core_.reset();
  }

  std::shared_ptr<Core> core(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!core_) core_ = std::make_shared<Core>(executor);
    return core_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (core_) core_->shutdown();
  }

  std::mutex mutex_;
  std::shared_ptr<Core> core_;  // guarded by mutex_
};

extern "C" {
static std::size_t header_trampoline(char* data, std::size_t size, std::size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_header(data, size * n);
}
static std::size_t write_trampoline(char* data, std::size_t size, std::size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_write(data, size * n);
}
static int sockopt_trampoline(void* userp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto* transfer = static_cast<const Transfer*>(userp);
    if (Core* core = transfer->socket_core()) core->opened(fd, transfer->origin());
    int probes = kKeepAliveProbes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}
static int close_trampoline(void* userp, curl_socket_t fd) {
  static_cast<Core*>(userp)->closing(fd);
  return ::close(fd);
}
}

class TransferBody final : public BodyStream {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { t_->abandon(); }
  asio::awaitable<BodyRead> next() override { co_return co_await t_->read(); }
  void abort() override { t_->end_reads(); }

 private:
  std::shared_ptr<Transfer> t_;
};

Transfer::Transfer(std::shared_ptr<Core> core, TransferOptions options)
    : core_(core), options_(std::move(options)) {}

Transfer::~Transfer() {
  if (easy_) {
    // Out of the multi by now: every path into it holds a reference to this transfer.
    auto core = core_.lock();
    if (core && completed_) {
      core->give_back_easy(origin_of(options_.url), easy_);
    } else {
      curl_easy_cleanup(easy_);
    }
  }
  if (header_list_) curl_slist_free_all(header_list_);
}

bool Transfer::setup(std::string& error) {
  global_init();
  auto core = core_.lock();
  easy_ = core ? core->take_easy(origin_of(options_.url)) : curl_easy_init();
  if (!easy_) {
    error = "curl_easy_init failed";
    return false;
  }
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, options_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy is always decided by us: "" is a direct connection and keeps curl from reading the
  // environment on its own.
  set(CURLOPT_PROXY, options_.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options_.timeout.count())));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdle);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveInterval);
  socket_core_ = core.get();
  set(CURLOPT_SOCKOPTFUNCTION, &sockopt_trampoline);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleConnectionAge);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_HEADERFUNCTION, &header_trampoline);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &write_trampoline);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &close_trampoline);
  set(CURLOPT_CLOSESOCKETDATA, core.get());
  if (options_.http1_only) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  // Trusted roots: the variables OpenSSL users know, else curl's system bundle.
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  if ((cert_file && *cert_file) || (cert_dir && *cert_dir)) {
    const char* file = (cert_file && *cert_file) ? cert_file : nullptr;
    const char* dir = (cert_dir && *cert_dir) ? cert_dir : nullptr;
    set(CURLOPT_CAINFO, file);
    set(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAINFO, file);
    set(CURLOPT_PROXY_CAPATH, dir);
  }

  const std::string& method = options_.method;
  const bool has_body = options_.body && !options_.body->empty();
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    const std::string* body = options_.body.get();
    set(CURLOPT_POSTFIELDS, body ? body->data() : "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_expect = false;
  bool has_content_type = false;
  std::string line;
  // Nothing static here: the process's first transfer may run on a thread that an object made
  // earlier joins at exit, and a static made then would be destroyed before that join.
  std::span<const HeaderMap::Entry> entries;
  if (options_.headers) entries = options_.headers->entries();
  for (const auto& entry : entries) {
    // The body's own length is the one sent: a stale length from the caller would break framing.
    if (entry.name == "content-length") continue;
    has_expect |= entry.name == "expect";
    has_content_type |= entry.name == "content-type";
    line.assign(entry.name);
    if (entry.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += entry.value;
    }
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  options_.headers = nullptr;  // borrowed for this call only
  // curl's own additions that a forwarded request must not carry.
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, header_list_);
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    return false;
  }
  return true;
}

SendError Transfer::send_error(CURLcode code) const {
  SendError e;
  e.url = options_.url;
  e.text = curl_easy_strerror(code);
  if (errbuf_[0] != '\0') e.sources.emplace_back(errbuf_);
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      e.connect = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Timed out before the request could be sent: still connecting.
      e.connect = pretransfer == 0;
      break;
    default:
      break;
  }
  return e;
}

void Transfer::complete_head(HeadResult result) {
  std::unique_lock lock(mutex_);
  if (head_waiter_) {
    auto waiter = std::move(head_waiter_);
    head_waiter_ = nullptr;
    lock.unlock();
    waiter(std::move(result));
    return;
  }
  head_result_ = std::move(result);
}

void Transfer::fail_start(std::string text) {
  head_seen_ = true;
  SendError e;
  e.url = options_.url;
  e.text = std::move(text);
  complete_head(std::unexpected(std::move(e)));
}

std::size_t Transfer::on_header(const char* data, std::size_t len) {
  if (head_seen_) return len;  // trailers of a chunked body
  std::string_view line = trim(std::string_view(data, len));
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      building_.clear();  // an interim head: the final one follows
      return len;
    }
    head_seen_ = true;
    Head head;
    head.status = static_cast<std::uint16_t>(code);
    head.headers.reserve(building_.size());
    for (auto& [name, value] : building_) head.headers.append(name, std::move(value));
    building_.clear();
    const auto type = head.headers.get("content-type");
    event_stream_ = type && type->find("text/event-stream") != std::string_view::npos;
    complete_head(std::move(head));
    return len;
  }
  if (line.starts_with("HTTP/")) {
    building_.clear();
    return len;
  }
  if (data[0] == ' ' || data[0] == '\t') {
    // An obsolete folded line continues the previous value.
    if (!building_.empty()) {
      building_.back().second += ' ';
      building_.back().second += line;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  building_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t Transfer::on_write(const char* data, std::size_t len) {
  std::unique_lock lock(mutex_);
  if (!queue_.empty()) {
    // The reader has not taken what came before: the transfer is held until it has taken
    // everything, unless an event stream still has room.
    if (!event_stream_ || queued_bytes_ + len > kHeldEventBytes) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    queue_.emplace_back(data, len);
    queued_bytes_ += len;
    return len;
  }
  if (event_stream_ && read_waiter_ && socket_core_ != nullptr) {
    // The rest of this read may follow in more pieces: the reader is woken once curl is done.
    queue_.emplace_back(data, len);
    queued_bytes_ = len;
    if (!std::exchange(wake_due_, true)) {
      lock.unlock();
      socket_core_->wake_after_call(shared_from_this());
    }
    return len;
  }
  if (read_waiter_) {
    auto waiter = std::move(read_waiter_);
    read_waiter_ = nullptr;
    lock.unlock();
    waiter(BodyRead(std::string(data, len)));
    return len;
  }
  queue_.emplace_back(data, len);
  queued_bytes_ = len;
  return len;
}

void Transfer::wake_reader() {
  std::unique_lock lock(mutex_);
  wake_due_ = false;
  if (!read_waiter_ || queue_.empty()) return;
  auto waiter = std::move(read_waiter_);
  read_waiter_ = nullptr;
  std::string bytes = take_queued();
  const bool unpause = queue_.empty() && std::exchange(paused_, false);
  lock.unlock();
  if (unpause) {
    if (auto core = core_.lock()) core->unpause(shared_from_this());
  }
  waiter(BodyRead(std::move(bytes)));
}

void Transfer::on_done(CURLcode code) {
  if (!head_seen_) {
    head_seen_ = true;
    if (code == CURLE_OK) {
      SendError e;
      e.url = options_.url;
      e.text = "the transfer ended without a response head";
      complete_head(std::unexpected(std::move(e)));
    } else {
      complete_head(std::unexpected(send_error(code)));
    }
    return;
  }
  completed_ = code == CURLE_OK;
  std::unique_lock lock(mutex_);
  if (code == CURLE_OK) {
    finished_ = true;
  } else {
    std::vector<std::string> sources;
    if (errbuf_[0] != '\0') sources.emplace_back(errbuf_);
    body_error_ = describe_error_chain(curl_easy_strerror(code), sources);
  }
  if (read_waiter_ && queue_.empty()) {
    auto waiter = std::move(read_waiter_);
    read_waiter_ = nullptr;
    BodyRead result = body_error_ ? BodyRead(std::unexpected(*body_error_)) : BodyRead(std::nullopt);
    lock.unlock();
    waiter(std::move(result));
  }
}

std::string Transfer::take_queued() {
  std::string bytes = std::move(queue_.front());
  queue_.pop_front();
  if (!std::exchange(body_taken_, true)) {
    queued_bytes_ -= bytes.size();
    return bytes;
  }
  if (!queue_.empty()) {
    bytes.reserve(queued_bytes_);
    for (const std::string& piece : queue_) bytes += piece;
    queue_.clear();
  }
  queued_bytes_ = 0;
  return bytes;
}

void Transfer::cancel_head() {
  std::unique_lock lock(mutex_);
  if (!head_waiter_) return;
  auto waiter = std::move(head_waiter_);
  head_waiter_ = nullptr;
  lock.unlock();
  SendError e;
  e.url = options_.url;
  e.text = std::string(kCancelled);
  waiter(std::unexpected(std::move(e)));
  abandon();
}

void Transfer::cancel_read() {
  std::unique_lock lock(mutex_);
  if (!read_waiter_) return;
  auto waiter = std::move(read_waiter_);
  read_waiter_ = nullptr;
  lock.unlock();
  waiter(BodyRead(std::unexpected(std::string(kCancelled))));
}

// Not coroutines: the initiations are built here and handed to async_initiate, never as
// temporaries inside a co_await (g++ 12 byte-copies those).
asio::awaitable<HeadResult> Transfer::head() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
      [self](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(self->mutex_);
        if (self->head_result_) {
          HeadResult result = std::move(*self->head_result_);
          self->head_result_.reset();
          lock.unlock();
          async_detail::deliver(std::move(handler))(std::move(result));
          return;
        }
        // The slot is set before the waiter is stored, under the lock: no completion can run
        // (and resume the coroutine into its next operation) before the assignment.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(self)](asio::cancellation_type) {
            if (auto t = weak.lock()) t->cancel_head();
          });
        }
        self->head_waiter_ = async_detail::deliver(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<BodyRead> Transfer::read() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(BodyRead)>(
      [self](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(self->mutex_);
        std::optional<BodyRead> now;
        bool unpause = false;
        if (!self->queue_.empty()) {
          now.emplace(self->take_queued());
          unpause = self->queue_.empty() && std::exchange(self->paused_, false);
        } else if (self->body_error_) {
          now.emplace(std::unexpected(*self->body_error_));
        } else if (self->finished_) {
          now.emplace(std::nullopt);
        } else if (self->abandoned_) {
          now.emplace(std::unexpected(std::string(kCancelled)));
        }
        if (now) {
          lock.unlock();
          if (unpause) {
            if (auto core = self->core_.lock()) core->unpause(self);
          }
          async_detail::deliver(std::move(handler))(std::move(*now));
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(self)](asio::cancellation_type) {
            if (auto t = weak.lock()) t->cancel_read();
          });
        }
        self->read_waiter_ = async_detail::deliver(std::move(handler));
      },
      asio::use_awaitable);
}

void Transfer::end_reads() {
  abandon();
  cancel_read();
}

std::shared_ptr<BodyStream> Transfer::body() { return std::make_shared<TransferBody>(shared_from_this()); }

void Transfer::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
  }
  if (auto core = core_.lock()) core->remove(shared_from_this());
}

// The execution context's own executor under any strands `executor` wraps.
asio::any_io_executor context_executor(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
    return context_executor(s->get_inner_executor());
  }
  return executor;
}

CurlService& service_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<CurlService>(context)) {
    // A context destroys its services in the reverse order of their creation. The services our
    // strand, timer and descriptors live in must outlast ours, so they are created first.
    auto strand = asio::make_strand(executor);
    asio::steady_timer timer(strand);
    asio::posix::stream_descriptor descriptor(strand);
  }
  return asio::use_service<CurlService>(context);
}

}  // namespace

void set_wake_up_seam_for_testing(std::function<void(std::chrono::milliseconds)> seam) {
  std::lock_guard lock(wake_up_seam_mutex());
  g_wake_up_seam_set.store(static_cast<bool>(seam), std::memory_order_release);
  wake_up_seam() = std::move(seam);
}

asio::awaitable<HandleStats> handle_stats() {
  auto executor = co_await asio::this_coro::executor;
  auto core = service_of(executor).core(context_executor(executor));
  co_await asio::post(core->strand, asio::use_awaitable);
  co_return core->handle_stats();
}

std::shared_ptr<CurlTransfer> CurlTransfer::start(const asio::any_io_executor& executor, TransferOptions options) {
  auto core = service_of(executor).core(context_executor(executor));
  auto t = std::make_shared<Transfer>(core, std::move(options));
  std::string error;
  if (!t->setup(error)) {
    t->fail_start(std::move(error));
    return t;
  }
  core->add(t);
  return t;
}

}  // namespace vevodaz::proxy::http_client::detail
