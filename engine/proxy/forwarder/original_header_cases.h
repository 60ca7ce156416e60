// OriginalHeaderCases: the letter case in which a client wrote its header names, so the forwarder
// can write the upstream request's names the same way ("X-Api-Key", not "x-api-key").
//
//   auto cases = OriginalHeaderCases::from_raw_bytes(peeked);   // at the start of a connection
//   for (const auto& [lower, as_written] : cases.pairs) ...
//
// The record is taken once per connection from the bytes that had arrived at the first peek; the
// server stores a copy with every request of that connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vevodaz::proxy::forwarder {

struct OriginalHeaderCases {
  // (name in ASCII lower case, name exactly as written), one pair per header line, in order;
  // repeated names give repeated pairs.
  std::vector<std::pair<std::string, std::string>> pairs;

  bool empty() const { return pairs.empty(); }

  // Reads the start of an HTTP/1 request as it arrived (possibly cut anywhere, possibly not HTTP
  // at all) with room for 128 header lines, and records every header line read completely before
  // the end of the bytes, the head's end, the first malformed line or the 128th line, whichever
  // comes first. Without a complete, valid request line the list is empty. Never fails.
  static OriginalHeaderCases from_raw_bytes(std::string_view bytes);

  friend bool operator==(const OriginalHeaderCases&, const OriginalHeaderCases&) = default;
};

}  // namespace vevodaz::proxy::forwarder
