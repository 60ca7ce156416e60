// The local route's own port, 16881. It is one fixed port of this machine, so these tests run under
// a CTest resource lock and nothing else in the suite binds it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/services/proxy/proxy_service.h"
#include "testing/io_runner.h"
#include "testing/temp_home.h"
#include "tool-config/local_route_port.h"

namespace vevodaz::tool_config {
namespace {

namespace asio = boost::asio;

class RoutePortTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    state_ = std::make_shared<AppState>(AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_)));
  }
  std::uint16_t settle_from(std::uint16_t port) {
    database::GlobalProxyConfig g = db_->get_global_proxy_config().value();
    g.listen_port = port;
    EXPECT_TRUE(db_->update_global_proxy_config(g).has_value());
    auto settled = io_.run(settle_port(*state_));
    EXPECT_TRUE(settled.has_value()) << settled.error();
    return db_->get_global_proxy_config().value().listen_port;
  }

  ::vevodaz::testing::IoRunner io_{2};
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<AppState> state_;
};

TEST_F(RoutePortTest, TheDefaultPortAndZeroBecomeTheRoutesOwnWhenItIsFree) {
  EXPECT_EQ(db_->get_global_proxy_config().value().listen_port, kProxyDefaultPort);
  EXPECT_EQ(settle_from(kProxyDefaultPort), kLocalRoutePort);
  EXPECT_EQ(settle_from(0), kLocalRoutePort);
  // Every proxy configuration row carries the loopback address.
  EXPECT_EQ(db_->get_global_proxy_config().value().listen_address, "127.0.0.1");
}

TEST_F(RoutePortTest, TheRoutesOwnPortTakenMeansASystemChosenOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kLocalRoutePort));
  EXPECT_EQ(settle_from(kProxyDefaultPort), 0);
  EXPECT_EQ(settle_from(kLocalRoutePort), 0);
}

}  // namespace
}  // namespace vevodaz::tool_config
