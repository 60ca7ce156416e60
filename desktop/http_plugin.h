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
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "desktop/command_args.h"

namespace vevodaz::desktop {

class HttpPlugin {
 public:
  using Answer = std::expected<boost::json::value, std::string>;

  // Whether a URL (the first and every redirect hop) may be requested.
  using UrlCheck = std::function<bool(std::string_view url)>;

  explicit HttpPlugin(unsigned threads = 4, UrlCheck allowed = {});
  ~HttpPlugin();
  HttpPlugin(const HttpPlugin&) = delete;
  HttpPlugin& operator=(const HttpPlugin&) = delete;

  // Registers the request and answers its id; refuses a URL outside the allow list with
  // "url not allowed on the configured scope: <url>".
  [[nodiscard]] std::expected<std::uint32_t, std::string> fetch(args::ClientConfig config);
  // Sends the request (following redirects) and calls `done` on a pool thread with
  // {"status","statusText","url","headers","rid"} or the failure text.
  void send(std::uint32_t rid, std::function<void(Answer)> done);
  // The next chunk of a response body as a JSON array of byte values with the flag byte last.
  [[nodiscard]] Answer read_body(std::uint32_t rid);
  // Abandons a request (a running send fails with "Request cancelled") or a response body.
  void cancel(std::uint32_t rid);
  void cancel_body(std::uint32_t rid);

  // The text for an unknown id: "resource id <rid> is invalid".
  static std::string invalid_rid(std::uint32_t rid);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vevodaz::desktop
