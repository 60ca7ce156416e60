// Internal to http_client: one libcurl transfer driven by the curl multi of its io_context.
//
//   auto transfer = CurlTransfer::start(executor, options);   // queued on the context's multi
//   auto head = co_await transfer->head();                      // final head or the send error
//   auto body = transfer->body();                               // a BodyStream reading on demand
//   transfer->abandon();                                        // ends it (also when the body is dropped)
//
// Easy handles are kept per origin for the next transfer once one has run to its end; each is
// reset (curl_easy_reset) before it goes back, so nothing of one request reaches the next. A handle
// whose transfer failed, was cancelled or was abandoned is closed, never reused. The body is sent
// from the shared buffer in the options, without a copy of our own.
//
// Every curl call runs on one strand per io_context; sockets are watched by Asio. A connection
// socket stays registered with the reactor while curl keeps the connection for reuse (unwatched
// between transfers) and leaves it when curl closes it. The reactor's wake-up is set only while
// curl waits for a deadline: a context run until it has no work returns once its transfers have
// ended, not at their deadline. The transfer's callbacks and its readers meet under one mutex; a
// write that finds an unread chunk pauses the transfer until the reader takes it, so at most one
// chunk waits here (plus what curl holds back).
// Included only by upstream/http_client.cc and tests: it names no curl type.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/http_client.h"

namespace vevodaz::proxy::http_client::detail {

struct TransferOptions {
  std::string method;
  std::string url;
  // Already checked: token names, no CR/LF/NUL in values. Read by `start` only (null: none).
  const HeaderMap* headers = nullptr;
  std::shared_ptr<const std::string> body;  // read in place until the transfer ends; null: none
  std::string proxy;  // "" for direct
  std::chrono::milliseconds timeout{600'000};
  bool http1_only = false;
};

struct Head {
  std::uint16_t status = 0;
  HeaderMap headers;
};

// The easy handles of one execution context's multi: made new, taken from the idle pool, and idle now.
struct HandleStats {
  std::uint64_t created = 0;
  std::uint64_t reused = 0;
  std::size_t idle = 0;
};
// Those of the awaiting coroutine's context, read once the multi has finished what it is doing
// (a transfer that just ended has handed its handle back by then).
boost::asio::awaitable<HandleStats> handle_stats();

// Test seam: called on a multi's strand each time that multi sets its reactor's wake-up, with how
// far ahead the wake-up is set (curl names a transfer's short steps first, then its whole deadline).
// Process-wide, every context; an empty function removes it, once a call in progress has
// returned. The seam must not set the seam.
void set_wake_up_seam_for_testing(std::function<void(std::chrono::milliseconds)> seam);

class CurlTransfer {
 public:
  virtual ~CurlTransfer() = default;

  // Queues a transfer on the multi of `executor`'s execution context.
  static std::shared_ptr<CurlTransfer> start(const boost::asio::any_io_executor& executor, TransferOptions options);

  // Resumes at the final head (interim 1xx heads skipped) or with the failure. Cancelling the await
  // ends the transfer with an error "operation cancelled". Call once.
  virtual boost::asio::awaitable<std::expected<Head, SendError>> head() = 0;
  // The body; reads resume with one chunk, the end, or the failure's cause chain. Dropping the
  // last reference ends the transfer.
  virtual std::shared_ptr<BodyStream> body() = 0;
  // Ends the transfer now (idempotent).
  virtual void abandon() = 0;
};

}  // namespace vevodaz::proxy::http_client::detail
