// Codex through the proxy to a translating provider, with the real answer conversions installed:
// the fixture the server tests of the Chat Completions and Anthropic Messages answers share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/route_test_support.h"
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

}  // namespace vevodaz::proxy::handlers::test
