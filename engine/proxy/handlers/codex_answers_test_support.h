// Codex through the proxy to a translating or native Responses provider, with the real answer
// conversions installed: the fixture the server tests of the Chat Completions, Anthropic Messages,
// native Responses and xAI answers share, and the fakes the ones through a sign-in or the upstream
// clients seam use (a Copilot account, an application handle, scripted upstream clients).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/app_handle.h"
#include "engine/proxy/forwarder/send.h"
#include "engine/proxy/handlers/route_test_support.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/providers/codex_answer_services.h"

namespace vevodaz::proxy::handlers::test {

class CodexAnswersRouteTest : public ProxiedRouteTest {
 protected:
  void SetUp() override {
    ProxiedRouteTest::SetUp();
    codex_services_ = std::make_shared<const providers::CodexAnswerServices>();
  }

  // A Codex provider `id` at `base_url` whose upstream speaks `api_format`, with `key`, current in
  // proxy mode.
  void add_codex_provider(const std::string& id, const std::string& key, const std::string& api_format,
                          const std::string& base_url) {
    Provider p;
    p.id = id;
    p.name = "Provider " + id;
    p.settings_config = boost::json::object{{"auth", boost::json::object{{"OPENAI_API_KEY", key}}},
                                            {"base_url", base_url}};
    p.meta.emplace();
    p.meta->api_format = api_format;
    auto saved = db().save_provider(AppType::Codex, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    route_to("codex", id);
  }

  testing::RawHttpClient::Response post(std::uint16_t port, std::string_view body) {
    return exchange(port, "POST", "/v1/responses", body, "Authorization: Bearer PROXY_MANAGED\r\n");
  }

  // The proxy as `start()` makes it, with an application handle, for providers reached through a
  // sign-in; 0 (and a failure) when it does not start.
  std::uint16_t start_signed_in();

  // The response Codex received, into `response`: from the stream's last event, which must be
  // "response.completed", when `streamed`, else the whole body; each with its content type.
  static void read_codex_response(const testing::RawHttpClient::Response& answer, bool streamed,
                                  boost::json::value& response);
};

// The sign-in managers are reached through the desktop application: it only has to exist.
class NullAppHandle final : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, const boost::json::value&) override { return {}; }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }
};

inline std::uint16_t CodexAnswersRouteTest::start_signed_in() {
  ProxyServerOptions options;
  options.handlers = std::make_shared<ProxyRouteHandlers>(seams_, codex_services_);
  options.client_host = [] { return std::optional<std::string>(); };
  options.request_log = log_;
  server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, true}, db_, std::make_shared<NullAppHandle>(),
                                          options);
  auto info = io_.run(server_->start());
  EXPECT_TRUE(info.has_value()) << info.error().to_string();
  return info ? info->port : 0;
}

// A signed-in GitHub Copilot account whose API lives at `endpoint`, handing out `session_token`, and
// whose every model is served on "/responses"; there is no ChatGPT or xAI account.
class CopilotSignIn final : public forwarder::SignInManagers {
 public:
  CopilotSignIn(std::string endpoint, std::string session_token)
      : endpoint_(std::move(endpoint)), session_token_(std::move(session_token)) {}

  boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string>) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no ChatGPT account"));
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string) const override {
    co_return std::optional<std::string>{};
  }
  boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override {
    co_return std::string("acc");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string) const override {
    co_return session_token_;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(std::string) const override {
    co_return endpoint_;
  }
  boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("no xAI account"));
  }
  boost::asio::awaitable<std::expected<std::optional<forwarder::CopilotModelResolution>, forwarder::CopilotSignInError>>
  copilot_resolve_model(std::string, std::string model, forwarder::CopilotTransport) const override {
    co_return forwarder::CopilotModelResolution{.model_id = model, .endpoint = "/responses", .is_chat_completions = false};
  }

 private:
  std::string endpoint_;
  std::string session_token_;
};

// Upstream clients that keep each request and answer it with status 200, `content_type` and
// `chunks` (set them before the request). Thread-safe for the requests; set the answer first.
class ScriptedClients final : public forwarder::UpstreamClients {
 public:
  struct Sent {
    std::string url;
    HeaderMap headers;
    std::string body;
  };

  std::string content_type = "application/json";
  std::vector<std::string> chunks;

  std::optional<std::string> current_proxy_url() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw(
      std::string_view url, std::string_view, const HeaderMap& headers, std::string_view body,
      const std::optional<forwarder::OriginalHeaderCases>&, const std::optional<std::string>&,
      std::chrono::milliseconds) const override {
    keep(Sent{std::string(url), headers, std::string(body)});
    co_return answer();
  }
  boost::asio::awaitable<std::expected<ProxyResponse, http_client::SendError>> send_pooled(
      http_client::Request request) const override {
    keep(Sent{request.url, request.headers, request.body});
    co_return answer();
  }
  // The requests so far, in order.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void keep(Sent sent) const {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
  }
  ProxyResponse answer() const {
    HeaderMap headers;
    headers.append("content-type", content_type);
    return ProxyResponse::streamed(200, std::move(headers), chunks);
  }
  mutable std::mutex mutex_;
  mutable std::vector<Sent> sent_;  // guarded by mutex_
};

// The data objects of an event-stream body, checked to be one terminal event at the end.
inline std::vector<boost::json::value> responses_events_of(const std::string& body) {
  std::vector<boost::json::value> events;
  std::size_t at = 0;
  while ((at = body.find("\ndata: ", at)) != std::string::npos) {
    const std::size_t end = body.find('\n', at + 7);
    auto parsed = formats::json::parse(std::string_view(body).substr(at + 7, end - at - 7));
    EXPECT_TRUE(parsed.has_value());
    if (parsed) events.push_back(std::move(*parsed));
    at = end;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const boost::json::value& type = events[i].at("type");
    const bool terminal = type == "response.completed" || type == "response.failed" || type == "response.incomplete";
    EXPECT_EQ(terminal, i + 1 == events.size()) << type;
  }
  return events;
}

// The log holds exactly one usage row, with these tokens and streaming mark (wait for the write first).
inline void expect_one_usage_row(const FakeRequestLog& log, std::uint32_t input_tokens, std::uint32_t output_tokens,
                                 bool streamed) {
  const auto rows = log.usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, input_tokens);
  EXPECT_EQ(rows[0].usage.output_tokens, output_tokens);
  EXPECT_EQ(rows[0].is_streaming, streamed);
}

inline void CodexAnswersRouteTest::read_codex_response(const testing::RawHttpClient::Response& answer, bool streamed,
                                                       boost::json::value& response) {
  if (streamed) {
    EXPECT_EQ(header(answer, "content-type"), "text/event-stream");
    const std::vector<boost::json::value> events = test::responses_events_of(answer.body());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("type"), boost::json::value("response.completed"));
    response = events.back().at("response");
  } else {
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    response = js(answer.body());
  }
}

}  // namespace vevodaz::proxy::handlers::test
