#include "tool-config/own/byok_locator.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_tcp_fake.h"

namespace vevodaz::tool_config::own {
namespace {

using vevodaz::testing::http_answer;
using vevodaz::testing::RawTcpFake;

constexpr uid_t kMe = 501;

TEST(ByokLocator, ServicePidsAreThoseOfTheCurrentUserInListedOrder) {
  const std::string ps =
      "    0   100 /usr/bin/cursor-byok --port 1\n"          // another user's process: never a target
      "  502   101 /opt/Cursor BYOK/helper\n"                 // another user again
      "  501   102 grep cursor-byok\n"                        // the search itself
      "  501   103 /usr/local/bin/node server.js\n"           // does not name the service
      "  501   abc /usr/bin/cursor-byok\n"                    // no process id
      "  501   104 /Applications/Cursor BYOK.app/run\r\n"
      "  501 +105 /usr/bin/cursor-byok --serve\n"
      "  501 4294967296 /usr/bin/cursor-byok\n"               // does not fit 32 bits
      "  501   106 /usr/bin/CURSOR-BYOK\n";                   // the names are case-sensitive
  EXPECT_EQ(service_pids(ps, kMe), (std::vector<std::uint32_t>{104, 105}));
  EXPECT_EQ(service_pids(ps, 0), (std::vector<std::uint32_t>{100}));
}

TEST(ByokLocator, ListeningSocketsKeepTheExactLoopbackAddress) {
  const std::string lsof =
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
      "node 104 me 20u IPv4 0x1 0t0 TCP 127.0.0.1:43117 (LISTEN)\n"
      "node 104 me 21u IPv6 0x2 0t0 TCP [::1]:43117 (LISTEN)\n"
      "node 104 me 22u IPv4 0x3 0t0 TCP *:8080 (LISTEN)\n"
      "node 104 me 23u IPv6 0x3 0t0 TCP *:8081 (LISTEN)\n"
      "node 104 me 24u IPv4 0x3 0t0 TCP 127.0.0.2:9000 (LISTEN)\n"
      "node 104 me 25u IPv4 0x3 0t0 TCP 192.168.1.5:9001 (LISTEN)\n"    // not loopback: never spoken to
      "node 104 me 26u IPv6 0x3 0t0 TCP [fe80::1]:9002 (LISTEN)\n"
      "node 104 me 27u IPv4 0x3 0t0 TCP localhost:9003 (LISTEN)\n"      // a name, not an address
      "node 104 me 28u IPv4 0x3 0t0 TCP 127.0.0.1:43117 (LISTEN)\n"     // listed twice
      "node 104 me 29u IPv4 0x3 0t0 TCP *:99999 (LISTEN)\n"
      "short line\n"
      "node 104 me 30u IPv4 0x3 0t0 TCP nocolon (LISTEN)\n";
  EXPECT_EQ(listening_sockets(lsof), (std::vector<ListeningSocket>{{"127.0.0.1", 8080},
                                                                   {"::1", 8081},
                                                                   {"127.0.0.2", 9000},
                                                                   {"127.0.0.1", 43117},
                                                                   {"::1", 43117}}));
  EXPECT_TRUE(listening_sockets("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n").empty());
}

// ps and lsof come from fixed system locations, so a program named "ps" early in PATH is never run.
TEST(ByokLocator, ProgramsAreRunFromTheirSystemPaths) {
  const ByokPrograms found = system_programs();
  EXPECT_TRUE(found.ps == "/usr/bin/ps" || found.ps == "/bin/ps") << found.ps;
  EXPECT_TRUE(found.lsof == "/usr/bin/lsof" || found.lsof == "/usr/sbin/lsof" || found.lsof == "/bin/lsof" ||
              found.lsof == "/sbin/lsof")
      << found.lsof;
  EXPECT_EQ(run_program({"/bin/sh", "-c", "echo found"}), "found\n");
  EXPECT_EQ(run_program({"sh", "-c", "echo found"}), std::nullopt);
}

struct Script {
  std::string ps;
  std::vector<std::pair<std::string, std::string>> lsof_by_pid;
  std::vector<std::vector<std::string>> calls;
  int sleeps = 0;
};

SystemByok scripted(Script& s) {
  return SystemByok(
      [&s](const std::vector<std::string>& argv) -> std::optional<std::string> {
        s.calls.push_back(argv);
        if (argv[0] == "/system/ps") return s.ps;
        EXPECT_EQ(argv[0], "/system/lsof");
        for (const auto& [pid, out] : s.lsof_by_pid) {
          if (argv.back() == pid) return out;
        }
        return std::string();
      },
      [&s](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(250));
        ++s.sleeps;
      },
      kMe, ByokPrograms{"/system/ps", "/system/lsof"});
}

std::string lsof_line(std::uint16_t port) {
  return "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\nnode 1 me 20u IPv4 0x1 0t0 TCP 127.0.0.1:" +
         std::to_string(port) + " (LISTEN)\n";
}

TEST(ByokLocator, NoServiceProcessMeansOnePsRunAndNoRetry) {
  Script s{"  501   103 /usr/local/bin/node\n  0 100 /usr/bin/cursor-byok\n", {}, {}, 0};
  auto locator = scripted(s);
  EXPECT_EQ(locator.locate(), std::nullopt);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0][0], "/system/ps");
  EXPECT_EQ(s.sleeps, 0);
}

TEST(ByokLocator, TriesEachOwnProcessAndPicksTheFirstHealthyPort) {
  RawTcpFake unhealthy([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(503, "")}; });
  RawTcpFake healthy([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(204, "")}; });
  Script s{"  501 10 /usr/bin/cursor-byok\n  501 11 /usr/bin/cursor-byok\n",
           {{"10", lsof_line(unhealthy.port())}, {"11", lsof_line(healthy.port())}},
           {},
           0};
  auto locator = scripted(s);
  EXPECT_EQ(locator.locate(), healthy.base_url());
  ASSERT_EQ(unhealthy.requests().size(), 1u);
  EXPECT_EQ(unhealthy.requests()[0].target, "/__byok-api__/healthz");
  EXPECT_EQ(s.sleeps, 0);
}

TEST(ByokLocator, EightRefusedAttemptsEndWithoutAddressAfterSevenPauses) {
  std::uint16_t closed;
  {
    RawTcpFake gone([](const RawTcpFake::Request&) { return RawTcpFake::Reply{}; });
    closed = gone.port();
  }
  Script s{"  501 10 /usr/bin/cursor-byok\n", {{"10", lsof_line(closed)}}, {}, 0};
  auto locator = scripted(s);
  EXPECT_EQ(locator.locate(), std::nullopt);
  EXPECT_EQ(s.sleeps, 7);
  EXPECT_EQ(s.calls.size(), 16u);  // a process listing and a port listing per attempt
}

// A service listening on [::1]:port only is found there. 127.0.0.1 at the same port belongs to
// whoever binds it (here a decoy that would also answer the probe): it never sees a request.
TEST(ByokLocator, ProbesAndAnswersTheAddressTheProcessListensOn) {
  auto answer = [](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(204, "")}; };
  // The system picks the IPv6 port; its IPv4 twin may already belong to another process (tests run
  // side by side), so pick again until both are ours.
  std::unique_ptr<RawTcpFake> service_fake, decoy_fake;
  for (int attempt = 0; attempt < 100 && !decoy_fake; ++attempt) {
    service_fake = std::make_unique<RawTcpFake>(answer, "::1");
    try {
      decoy_fake = std::make_unique<RawTcpFake>(answer, "127.0.0.1", service_fake->port());
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(decoy_fake) << "no port free on both loopback addresses";
  RawTcpFake& service = *service_fake;
  RawTcpFake& decoy = *decoy_fake;
  const std::string lsof = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
                           "node 10 me 21u IPv6 0x2 0t0 TCP [::1]:" +
                           std::to_string(service.port()) + " (LISTEN)\n";
  Script s{"  501 10 /usr/bin/cursor-byok\n", {{"10", lsof}}, {}, 0};
  auto locator = scripted(s);
  EXPECT_EQ(locator.locate(), "http://[::1]:" + std::to_string(service.port()));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(decoy.requests().empty());
}

}  // namespace
}  // namespace vevodaz::tool_config::own
