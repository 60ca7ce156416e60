// The HTTP request and response as the proxy's router and handlers see them.
//
//   std::optional<std::string_view> host = request.headers.get("host");
//   HttpResponse answer = HttpResponse::json(200, R"({"status":"healthy"})");
//   answer.headers.insert("x-vevodaz-loopback-probe", token);
//   answer.stream = std::make_shared<MyStream>(...);    // a body sent chunk by chunk
//
// Header names are kept in lower case (the letter case the client used is recorded apart, in
// `OriginalHeaderCases`); values are kept as the bytes received. The server writes response
// header names as they stand here, so handlers use lower-case names.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/original_header_cases.h"

namespace vevodaz::proxy {

// An ordered multi-map of header names (lower case) to values. Names are compared in lower case;
// every operation lower-cases the name it is given.
class HeaderMap {
 public:
  struct Entry {
    std::string name;  // lower case
    std::string value;
  };

  // Adds one more value for `name` at the end.
  void append(std::string_view name, std::string value);
  // Replaces every value of `name` with `value`: the first entry keeps its place, the others go.
  void insert(std::string_view name, std::string value);
  // Removes every value of `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
};

// ASCII lower-casing of a header name.
std::string lower_ascii(std::string_view text);
// ASCII case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

// One client request with its whole body.
struct HttpRequest {
  std::string method;  // as sent: "POST", "GET", ...
  std::string target;  // the request target as sent: path and query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderMap headers;
  std::string body;
  // The letter case of the header names of the connection's first request, as peeked.
  forwarder::OriginalHeaderCases header_cases;

  // The target up to "?" (the whole target without one).
  std::string_view path() const;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const;
};

// One read from a streamed body: a chunk, the end (nullopt), or a failure text. A failure ends the
// response abruptly: the connection is closed without a proper end of the body, so the client
// sees a truncated answer rather than a complete one.
using BodyRead = std::expected<std::optional<std::string>, std::string>;

// A response body produced piece by piece (an upstream stream relayed or converted). Read by one
// task at a time; dropping it abandons the rest (and, for a relayed stream, the upstream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<BodyRead> next() = 0;
  // A chunk already produced that can be taken without waiting, else nothing (the end and a
  // failure come only from next()). Lets the writer send frames that are ready in one write.
  virtual std::optional<std::string> take_ready() { return std::nullopt; }
  // Lets go of the source now (closes the connection, ends the transfer): a read in progress ends
  // at once with a failure, and later reads get nothing more from the source. For the deadline
  // that has beaten a read (forwarder `run_until`), called on the reader's strand. Bodies with no
  // source of their own have nothing to end.
  virtual void abort() {}
};

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderMap headers;
  // The whole body, unless `stream` is set.
  std::string body;
  // A streamed body: sent chunked to HTTP/1.1 clients, close-delimited to HTTP/1.0 ones.
  std::shared_ptr<BodyStream> stream;

  // `status` with content-type "application/json" and `json_text` as body.
  static HttpResponse json(std::uint16_t status, std::string json_text);
  // `status` with an empty body and no headers of its own.
  static HttpResponse empty(std::uint16_t status);
};

}  // namespace vevodaz::proxy
