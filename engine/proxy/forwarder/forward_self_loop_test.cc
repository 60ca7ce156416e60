#include "engine/proxy/forwarder/forward_self_loop.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "testing/io_runner.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A resolver that answers from a script: an address, a failure, or no answer until the timer's
// far future.
class ScriptedResolver final : public NameResolver {
 public:
  enum class Mode { Answer, Fail, Hang } mode = Mode::Answer;
  std::string address = "127.0.0.1";
  const Timer* timer = nullptr;
  mutable std::atomic<int> calls{0};

  asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve(
      const std::string&, std::uint16_t) const override {
    ++calls;
    if (mode == Mode::Hang) co_await timer->wait_until(timer->now() + 24h);
    if (mode == Mode::Fail) co_return std::unexpected(std::string("Host not found"));
    co_return std::vector<asio::ip::address>{asio::ip::make_address(address)};
  }
};

class SelfLoopTest : public ::testing::Test {
 protected:
  std::expected<void, ProxyError> check(std::string_view url, ListenAddress listener) {
    return io_.run(check_not_own_listener(url, listener, timer_, resolver_));
  }
  testing::IoRunner io_;
  testing::ManualTimer timer_;
  ScriptedResolver resolver_;
};

TEST_F(SelfLoopTest, TargetsOnTheListenerAreRefused) {
  const ProxyError refused = ProxyError::config(std::string(kSelfLoopMessage));
  struct Case {
    std::string url;
    ListenAddress listener;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:15721/v1", {"127.0.0.1", 15721}, true},
      {"http://localhost:15721", {"127.0.0.1", 15721}, true},
      {"http://[::1]:15721", {"[::1]", 15721}, true},
      {"http://[::ffff:127.0.0.1]:15721", {"127.0.0.1", 15721}, true},
      {"http://127.0.0.1", {"127.0.0.1", 80}, true},        // the scheme's default port
      {"https://127.0.0.1", {"127.0.0.1", 443}, true},
      {"http://proxy.internal:15721", {"127.0.0.1", 15721}, true},  // a name that resolves to it
      {"http://127.0.0.1:15722", {"127.0.0.1", 15721}, false},
      {"http://127.0.0.1:15721", {"localhost", 15721}, false},      // a listener bound by name
      {"http://127.0.0.1:15721", {"127.0.0.1", 0}, false},
      {"gopher://127.0.0.1", {"127.0.0.1", 70}, false},              // no default port
      {"not a url", {"127.0.0.1", 15721}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = check(c.url, c.listener);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), refused);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  EXPECT_EQ(resolver_.calls.load(), 1);  // only the name that is not a loopback name was looked up
}

TEST_F(SelfLoopTest, FailedOrSlowLookupPasses) {
  resolver_.mode = ScriptedResolver::Mode::Fail;
  EXPECT_TRUE(check("http://proxy.internal:15721", {"127.0.0.1", 15721}).has_value());

  resolver_.mode = ScriptedResolver::Mode::Hang;
  resolver_.timer = &timer_;
  auto pending = std::async(std::launch::async, [&] { return check("http://proxy.internal:15721", {"127.0.0.1", 15721}); });
  timer_.wait_for_pending(2);  // the lookup and its bound
  timer_.advance(kSelfLoopLookupTimeout);
  EXPECT_TRUE(pending.get().has_value());
}

TEST_F(SelfLoopTest, OtherAddressesPass) {
  resolver_.address = "10.0.0.7";
  EXPECT_TRUE(check("http://proxy.internal:15721", {"127.0.0.1", 15721}).has_value());
  EXPECT_TRUE(check("http://10.0.0.7:15721", {"127.0.0.1", 15721}).has_value());
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
