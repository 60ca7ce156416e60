// HttpPlugin: the page's HTTP requests, sent by the native side within the allow list.
//
//   HttpPlugin http;
//   auto rid = http.fetch(config);                         // checks the URL; nothing is sent yet
//   http.send(*rid, [](auto answer) { ... });             // status, statusText, url, headers, rid
//   auto chunk = http.read_body(response_rid);             // bytes + [0], or [1] at the end
//
// Redirects are followed here, never by the transfer library, and every hop is checked against the
// allow list before it is requested: a permitted host cannot send the page's request (and its
// bearer token) anywhere else. Authorization and cookie headers are dropped when a redirect changes
// the host. Only http and https are spoken. Thread-safe; sends run on the plugin's own pool.
//
// Nothing a page does can make the plugin hold on to things without end: a send fails once its
// whole transfer (every hop) has run past the deadline, and requests never sent and responses never
// read are dropped, oldest first, past the limits below; a dropped id answers like an unknown one.
// No callback is ever called with the plugin's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/command_args.h"

namespace vevodaz::desktop {

namespace tessary {
class BlockingPool;
}

// What one HttpPlugin keeps at most (see above).
struct HttpLimits {
  // For one send, from its start to the last byte of the last hop, connecting included.
  std::chrono::milliseconds transfer_deadline{std::chrono::minutes(2)};
  // Requests registered by `fetch` and not sent yet.
  std::size_t max_unsent_requests = 64;
  // Response bodies kept for `read_body`: how many, and how many bytes in all.
  std::size_t max_unread_responses = 32;
  std::size_t max_unread_bytes = 128 * 1024 * 1024;
};

class HttpPlugin {
 public:
  using Answer = std::expected<boost::json::value, std::string>;

  // Whether a URL (the first and every redirect hop) may be requested.
  using UrlCheck = std::function<bool(std::string_view url)>;

  using Limits = HttpLimits;

  // `connect_to`: curl CONNECT_TO entries ("host:port:connect-host:connect-port"), for the window
  // test's build only (see loopback_connect_to); URLs and their checks are not changed by them.
  explicit HttpPlugin(unsigned threads = 4, UrlCheck allowed = {}, Limits limits = {},
                      std::vector<std::string> connect_to = {});
  // Cancels every send in flight and waits until each has called its `done` (most with "Request
  // cancelled"). Called from one of the plugin's own callbacks, it cannot wait for itself: its
  // threads then end on their own, after it returned.
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // Registers the request and answers its id; refuses a URL outside the allow list with
  // "url not allowed on the configured scope: <url>".
  [[nodiscard]] std::expected<std::uint32_t, std::string> fetch(args::ClientConfig config);
  // Sends the request (following redirects) and calls `done` once, with
  // {"status","statusText","url","headers","rid"} or the failure text: on a pool thread, or at once
  // on the calling thread when `rid` is unknown or already sent.
  void send(std::uint32_t rid, std::function<void(Answer)> done);
  // The next chunk of a response body as a JSON array of byte values with the flag byte last.
  [[nodiscard]] Answer read_body(std::uint32_t rid);
  // Abandons a request (a running send fails with "Request cancelled") or a response body.
  void cancel(std::uint32_t rid);
  void cancel_body(std::uint32_t rid);

  // The text for an unknown id: "resource id <rid> is invalid".
  static std::string invalid_rid(std::uint32_t rid);

  struct State;  // defined in the source only

 private:
  std::shared_ptr<State> state_;  // shared with the sends in flight
  // Owned here alone, never by a send: the pool is only ever destroyed by the plugin's destructor.
  std::unique_ptr<tessary::BlockingPool> pool_;
};

}  // namespace vevodaz::desktop
