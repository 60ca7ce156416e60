#include "testing/streaming_upstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/raw_http_client.h"

namespace vevodaz::testing {
namespace {

void answer(StreamingUpstream::Exchange& exchange, const std::string& body) {
  exchange.write_head(200, {{"Content-Length", std::to_string(body.size())}});
  exchange.write(body);
  exchange.finish();
}

// A test may still hold an answered exchange when the client has already sent its next request on
// the same connection: letting go of it then must not end the connection under that request. An
// exchange dropped unanswered still ends its connection.
TEST(StreamingUpstreamTest, AnAnsweredExchangeDroppedLateLeavesTheNextRequestsConnectionOpen) {
  StreamingUpstream upstream;
  RawHttpClient client(upstream.port());
  client.send("GET /a HTTP/1.1\r\nHost: up\r\n\r\n");
  auto first = upstream.next_exchange();
  answer(*first, "a");
  EXPECT_EQ(client.read_response().body(), "a");

  client.send("GET /b HTTP/1.1\r\nHost: up\r\n\r\n");
  auto second = upstream.next_exchange();  // the connection now serves the second request
  EXPECT_EQ(second->request.target, "/b");
  first.reset();
  answer(*second, "b");
  EXPECT_EQ(client.read_response().body(), "b");

  client.send("GET /c HTTP/1.1\r\nHost: up\r\n\r\n");
  EXPECT_EQ(upstream.next_exchange()->request.target, "/c");  // dropped unanswered
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(upstream.connections(), 1);
}

}  // namespace
}  // namespace vevodaz::testing
