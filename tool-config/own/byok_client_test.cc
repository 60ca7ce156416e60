#include "tool-config/own/byok_client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "testing/raw_tcp_fake.h"

namespace vevodaz::tool_config::own {
namespace {

using vevodaz::testing::http_answer;
using vevodaz::testing::RawTcpFake;

using std::chrono::milliseconds;

Client client_for(std::uint16_t port, milliseconds request = milliseconds(2000)) {
  return Client{milliseconds(1000), request, port};
}

std::string repeat(std::size_t n) { return std::string(n, 'x'); }

struct FramingCase {
  const char* name;
  std::string answer;
  std::optional<unsigned> status;    // none: a failure is expected
  std::string body;
  ByokFailure failure = ByokFailure::Broken;
};

class ByokClientFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ByokClientFraming, ReadsOrRefusesTheAnswer) {
  const auto& c = GetParam();
  RawTcpFake fake([&](const RawTcpFake::Request&) { return RawTcpFake::Reply{c.answer}; });
  auto r = client_for(fake.port()).send("GET", "/__byok-api__/healthz", std::nullopt);
  if (c.status) {
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->body, c.body);
  } else {
    ASSERT_FALSE(r.has_value()) << c.name << " read as status " << r->status;
    EXPECT_EQ(r.error(), c.failure);
  }
}

const std::string kMiB = repeat(1048576);

INSTANTIATE_TEST_SUITE_P(
    Cases, ByokClientFraming,
    ::testing::Values(
        FramingCase{"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", 200, "[]"},
        FramingCase{"no_reason_text", "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", 204, ""},
        FramingCase{"status_word", "HTTP/1.1 OK 200\r\nContent-Length: 0\r\n\r\n", std::nullopt, ""},
        FramingCase{"no_status_line", "\r\n", std::nullopt, ""},
        FramingCase{"header_name_case", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabcdef", 200, "abc"},
        // The HTTP parser refuses a head line without a colon rather than passing over it.
        FramingCase{"colonless_line", "HTTP/1.1 200 OK\r\nthis line has no colon\r\nContent-Length: 3\r\n\r\nabc",
                    std::nullopt, ""},
        FramingCase{"te_gzip_chunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
                    200, "abcdefghijklmnopqrstuvwxyz"},
        // Both framings at once is how responses are smuggled: refused, not settled by the chunked one.
        FramingCase{"te_chunked_and_length",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 99\r\n\r\n"
                    "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
                    std::nullopt, ""},
        FramingCase{"te_identity_uses_length",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 12\r\n\r\n0123456789abEXTRA", 200,
                    "0123456789ab"},
        FramingCase{"until_close", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
        FramingCase{"length_at_limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + kMiB, 200, kMiB},
        FramingCase{"length_over_limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", std::nullopt, ""},
        FramingCase{"length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", std::nullopt, ""},
        // Only digits make a length: a sign is refused.
        FramingCase{"length_plus_sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", std::nullopt, ""},
        FramingCase{"body_short_of_length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt, ""},
        FramingCase{"until_close_over_limit", "HTTP/1.1 200 OK\r\n\r\n" + kMiB + "x", std::nullopt, ""},
        FramingCase{"chunk_without_crlf",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", std::nullopt, ""},
        FramingCase{"chunk_size_not_hex",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", std::nullopt, ""},
        FramingCase{"chunk_size_line_too_long",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;" + repeat(200) + "\r\nabc\r\n0\r\n\r\n",
                    std::nullopt, ""},
        FramingCase{"chunks_over_limit",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + kMiB + "\r\n1\r\nx\r\n0\r\n\r\n",
                    std::nullopt, ""},
        FramingCase{"chunk_stream_ends_early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                    std::nullopt, ""},
        FramingCase{"head_line_too_long", "HTTP/1.1 200 OK\r\nX-Big: " + repeat(8192) + "\r\n\r\n", std::nullopt, ""},
        FramingCase{"head_too_large",
                    [] {
                      std::string s = "HTTP/1.1 200 OK\r\n";
                      for (int i = 0; i < 10; ++i) s += "X-Fill: " + repeat(8000) + "\r\n";
                      return s + "\r\n";
                    }(),
                    std::nullopt, ""},
        FramingCase{"head_not_utf8", "HTTP/1.1 200 OK\r\nX-Bad: \xff\xfe\r\nContent-Length: 0\r\n\r\n", std::nullopt,
                    ""},
        FramingCase{"head_cut_off", "HTTP/1.1 200 OK\r\nContent-Le", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByokClient, SendsTheExactRequestHead) {
  RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "[]")}; });
  auto client = client_for(fake.port());
  ASSERT_TRUE(client.send("GET", "/__byok-api__/api/models", std::nullopt).has_value());
  ASSERT_TRUE(client.send("POST", "/__byok-api__/api/models", std::string("{\"models\":[]}")).has_value());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto host = "Host: 127.0.0.1:" + std::to_string(fake.port()) + "\r\n";
  EXPECT_EQ(requests[0].head, "GET /__byok-api__/api/models HTTP/1.1\r\n" + host +
                                  "Accept: application/json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1].head, "POST /__byok-api__/api/models HTTP/1.1\r\n" + host +
                                  "Accept: application/json\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n");
  EXPECT_EQ(requests[1].body, "{\"models\":[]}");
}

TEST(ByokClient, NobodyListeningIsUnreachable) {
  std::uint16_t port;
  {
    RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{}; });
    port = fake.port();
  }
  auto r = client_for(port).send("GET", "/", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ByokFailure::Unreachable);
}

// The service is reached at the exact address its socket listens on, IPv6 included, and the
// Host header names that address.
TEST(ByokClient, ConnectsToTheGivenAddress) {
  RawTcpFake v6([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "[]")}; }, "::1");
  Client client = client_for(v6.port());
  client.host = "::1";
  auto r = client.send("GET", "/__byok-api__/healthz", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200u);
  ASSERT_EQ(v6.requests().size(), 1u);
  EXPECT_NE(v6.requests()[0].head.find("\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n"), std::string::npos);

  // Nothing listens on IPv4 at that port's address: the client does not fall back to it.
  for (const char* host : {"not an address", "localhost", ""}) {
    Client odd = client_for(v6.port());
    odd.host = host;
    auto refused = odd.send("GET", "/", std::nullopt);
    ASSERT_FALSE(refused.has_value()) << host;
    EXPECT_EQ(refused.error(), ByokFailure::Unreachable) << host;
  }
  EXPECT_EQ(v6.requests().size(), 1u);
}

// The deadline covers the whole exchange after connecting: a silent peer and a peer that
// trickles an answer both end as timed out once it has passed on the client's clock. The clock is
// manual and the peers move it: the trickling one sends a byte, waits until the client has looked
// at its clock again (so it has taken that byte and waits for the next), then moves the clock on
// by 100 ms. Every read thus comes well within 300 ms of the one before, and only a deadline for
// the whole exchange ends it; a client that timed each read alone would read on to the cut-off
// end of the answer and report Broken.
TEST(ByokClient, DeadlineBoundsSilentAndTricklingPeers) {
  std::mutex mutex;
  std::condition_variable looked;
  std::int64_t manual_ms = 0;  // guarded by mutex
  std::uint64_t looks = 0;     // guarded by mutex: how often the client read its clock
  bool client_done = false;    // guarded by mutex
  auto now = [&] {
    std::lock_guard lock(mutex);
    ++looks;
    looked.notify_all();
    return std::chrono::steady_clock::time_point(milliseconds(manual_ms));
  };
  struct Case {
    const char* name;
    bool trickle;
  };
  for (const Case c : {Case{"silent", false}, Case{"trickle", true}}) {
    {
      std::lock_guard lock(mutex);
      manual_ms = 0;
      client_done = false;
    }
    RawTcpFake fake([&](const RawTcpFake::Request&) {
      if (!c.trickle) {
        std::lock_guard lock(mutex);
        manual_ms += 300;
        return RawTcpFake::Reply{"", true};
      }
      RawTcpFake::Reply reply{"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(20, 'x')};
      auto seen = std::make_shared<std::uint64_t>();
      {
        std::lock_guard lock(mutex);
        *seen = looks;
      }
      reply.after_each_byte = [&, seen] {
        std::unique_lock lock(mutex);
        looked.wait(lock, [&] { return looks > *seen || client_done; });
        *seen = looks;
        manual_ms += 100;
      };
      return reply;
    });
    Client client = client_for(fake.port(), milliseconds(300));
    client.now = now;
    auto r = client.send("GET", "/", std::nullopt);
    {
      std::lock_guard lock(mutex);
      client_done = true;
      looked.notify_all();
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ByokFailure::TimedOut) << c.name;
  }
}

}  // namespace
}  // namespace vevodaz::tool_config::own
