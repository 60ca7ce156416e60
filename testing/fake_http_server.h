// FakeHttpServer: a minimal HTTP/1.1 server on 127.0.0.1 for tests that need a live upstream.
//
//   vevodaz::testing::FakeHttpServer upstream([](const FakeHttpServer::Request& req) {
//     return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
//   });
//   client.post(upstream.base_url() + "/v1/messages", body);
//   EXPECT_EQ(upstream.requests().at(0).header("x-api-key"), "sk-test");
//
// It binds a system-chosen port on the loopback interface, serves keep-alive connections on its
// own thread, hands every request to the handler (a handler that throws answers 500), records
// each request, and stops in its destructor. The handler runs on the server thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vevodaz::testing {

class FakeHttpServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent, e.g. "/v1/models?limit=5"
    Headers headers;     // in the order received, names as sent
    std::string body;
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
  };

  struct Response {
    unsigned status = 200;
    Headers headers;  // Content-Length is set from the body
    std::string body;
  };

  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // Every request received so far, in order.
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vevodaz::testing
