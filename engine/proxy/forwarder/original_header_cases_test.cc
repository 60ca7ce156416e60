#include "engine/proxy/forwarder/original_header_cases.h"

#include <gtest/gtest.h>

#include "engine/proxy/forwarder/proxy_port.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OriginalHeaderCases, RecordsEachCompleteHeaderLineInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    Pairs pairs;
  };
  const Case cases[] = {
      {"whole head",
       "POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Api-Key: k\r\nanthropic-Version: 1\r\naccept: a\r\nAccept: b\r\n\r\nbody",
       {{"host", "Host"}, {"x-api-key", "X-Api-Key"}, {"anthropic-version", "anthropic-Version"}, {"accept", "accept"},
        {"accept", "Accept"}}},
      {"bare LF lines", "GET / HTTP/1.0\nA-B: 1\n\n", {{"a-b", "A-B"}}},
      {"cut inside a header line", "POST / HTTP/1.1\r\nHost: x\r\nX-Api-K", {{"host", "Host"}}},
      {"cut inside a value", "POST / HTTP/1.1\r\nHost: x\r\nX-Api-Key: abc", {{"host", "Host"}}},
      {"cut between CR and LF", "POST / HTTP/1.1\r\nHost: x\r", {}},
      {"malformed line stops the record", "POST / HTTP/1.1\r\nHost: x\r\nBad Header: y\r\nZ: 1\r\n\r\n",
       {{"host", "Host"}}},
      {"no request line", "Host: x\r\n\r\n", {}},
      {"not HTTP", "\x16\x03\x01\x02\x00", {}},
      {"incomplete request line", "POST /v1/mess", {}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OriginalHeaderCases::from_raw_bytes(c.bytes).pairs, c.pairs);
  }
}

TEST(OriginalHeaderCases, StopsAt128Headers) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 130; ++i) head += "H" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  auto cases = OriginalHeaderCases::from_raw_bytes(head);
  ASSERT_EQ(cases.pairs.size(), 128u);
  EXPECT_EQ(cases.pairs.back().second, "H127");
}

TEST(ProxyPort, FirstCallInitialisesLaterCallsUpdate) {
  testing::LogCapture logs;
  http_client::set_proxy_port(40001);
  http_client::set_proxy_port(40002);
  EXPECT_EQ(http_client::proxy_port(), 40002);
  // The slot is process-wide: another test may have written it first, so only the update is certain.
  EXPECT_EQ(logs.count("proxy::http_client", spdlog::level::debug, "[GlobalProxy] Updated Vevodaz proxy port to 40002"), 1);
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
