// Claude Desktop as it would read our files: a stand-in reads them as the application does and
// sends one Messages request; a loopback fake in the provider's place sees what arrived.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <boost/json/parse.hpp>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/tools/claude_desktop_config.h"
#include "testing/claude_desktop_reader.h"
#include "testing/fake_http_server.h"
#include "testing/temp_home.h"

namespace vevodaz::claude_desktop_config {
namespace {

using ::vevodaz::testing::FakeHttpServer;

TEST(ClaudeDesktopAppTest, DirectProfileReachesTheProviderWithItsTokenAndModel) {
  ::vevodaz::testing::TempHome home;
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();

  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, R"({"type":"message","content":[]})"};
  });

  Provider p;
  p.id = "relay";
  p.name = "Relay";
  // The blanks around the URL are deliberate: direct_gateway_credentials trims them but leaves the
  // trailing slash. The recorded target must still have a single slash before v1.
  p.settings_config = formats::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":" )" + upstream.base_url() +
                                           R"(/anthropic/ ","ANTHROPIC_AUTH_TOKEN":"sk-desk-1"}})")
                          .value();
  p.meta = ProviderMeta::from_json_text(
               R"({"claudeDesktopModelRoutes":{"claude-opus-5":{"model":""},"claude-sonnet-5":{"model":"","supports1m":true}}})")
               .value();
  auto written = write_direct(**db, "switch", &p, mode::PendingTarget::pointer_to("relay"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();

  auto gateway = ::vevodaz::testing::read_claude_desktop_gateway(home.path() / ".config");
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  EXPECT_EQ(gateway->applied_id, kProfileId);
  // By bytes alone opus would come before sonnet, so this order shows that claude_role_rank is
  // compared first.
  EXPECT_EQ(gateway->models, (std::vector<std::string>{"claude-sonnet-5", "claude-opus-5"}));

  auto reply = ::vevodaz::testing::send_messages_request(*gateway, "hello");
  EXPECT_EQ(reply.status, 200);
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/anthropic/v1/messages");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-desk-1");
  // The request carries the first listed model, so the sort order decides which model is used
  // here.
  EXPECT_EQ(boost::json::parse(requests[0].body).at("model"), "claude-sonnet-5");

  // Back to Claude Desktop's own sign-in: the stand-in no longer finds a gateway.
  Provider official;
  official.id = std::string(kOfficialProviderId);
  official.settings_config = boost::json::object();
  // For the official provider direct_target returns no profile, so run takes the gateway setup
  // away instead of writing one.
  ASSERT_TRUE(write_direct(**db, "switch", &official, mode::PendingTarget{}).has_value());
  auto after = ::vevodaz::testing::read_claude_desktop_gateway(home.path() / ".config");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "deploymentMode is \"1p\"");
}

// In gateway mode the local proxy stands where the fake is: Claude Desktop sends the gateway token
// and a desktop id, which the request mapping turns into the provider's model.
TEST(ClaudeDesktopAppTest, GatewayProfileSendsTheGatewayTokenAndADesktopId) {
  ::vevodaz::testing::TempHome home;
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  FakeHttpServer gateway_fake([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, "{}"};
  });

  Provider p;
  p.id = "glm";
  p.name = "GLM";
  p.settings_config = formats::json::parse(R"({"base_url":"https://glm.example","apiKey":"sk-glm"})").value();
  p.meta = ProviderMeta::from_json_text(
               R"({"apiFormat":"openai_chat","claudeDesktopModelRoutes":{"glm-5":{"model":"glm-5"},"glm-air":{"model":"glm-4.5-air"}}})")
               .value();
  // The extra slash on the base URL must not double up in the target checked below.
  auto profile = route_profile(**db, p, gateway_fake.base_url() + "/", {});
  ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
  // write_direct would refuse this provider, because its apiFormat is openai_chat, so the test
  // hands the finished profile to run itself.
  ASSERT_TRUE(run(**db, "switch", true, *profile, mode::PendingTarget{}).has_value());

  auto gateway = ::vevodaz::testing::read_claude_desktop_gateway(home.path() / ".config");
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  EXPECT_EQ(::vevodaz::testing::send_messages_request(*gateway, "hi").status, 200);
  const auto requests = gateway_fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/claude-desktop/v1/messages");
  // The provider's own key, sk-glm, must not appear here; asking for the token again has to return
  // the one already in the profile.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + get_or_create_gateway_token(**db).value());
  auto body = formats::json::parse(requests[0].body).value();
  EXPECT_EQ(body.at("model"), "claude-sonnet-5");
  // The body is moved into the mapping, so only the mapped result may be read from here on.
  auto mapped = map_proxy_request_model(std::move(body), p);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  EXPECT_EQ(mapped->at("model"), "glm-5");
}

}  // namespace
}  // namespace vevodaz::claude_desktop_config
