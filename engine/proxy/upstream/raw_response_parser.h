// ResponseParser: the raw client's HTTP/1 response reader as a push parser, apart from any socket,
// so the connection code, the tests and the fuzz target drive the same code.
//
//   ResponseParser parser(/*head_request=*/false, limits);
//   std::string body;
//   auto used = parser.feed(received, body);   // whatever is not consumed is passed again
//   if (!used) fail(used.error());             // "bad chunk", "header limit exceeded", ...
//   received.erase(0, *used);
//   if (peer_closed) parser.finish();          // a body framed by the close ends here
//
// The caller keeps what a feed did not consume and passes it again with more appended. Before the
// head is complete a feed may take the status line and whole header lines; the head limits count
// those too. After the head, a feed takes what it can parse and appends the body bytes it held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/raw_client.h"

namespace vevodaz::proxy::hyper_client {

class ResponseParser {
 public:
  ResponseParser(bool head_request, const ResponseLimits& limits);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Parses what it can of `data`; returns the bytes consumed, or the parse error's text.
  [[nodiscard]] std::expected<std::size_t, std::string> feed(std::string_view data, std::string& body);
  // The peer closed: completes a close-delimited body, or fails ("partial message").
  [[nodiscard]] std::expected<void, std::string> finish();

  bool head_done() const;
  bool done() const;
  // Valid once the head is done.
  std::uint16_t status() const;
  HeaderMap headers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vevodaz::proxy::hyper_client
