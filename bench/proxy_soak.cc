// The proxy soak: the fault harness's mix, run for a long time, watching for slow leaks.
//
//   build/release/bench/proxy_soak            # 10 minutes, a sample every 10 s
//   build/release/bench/proxy_soak 60 5       # 1 minute, a sample every 5 s
//
// Each cycle: one fault of the harness's table hits the first of two queued providers while 32
// requests run at once (driven in the forwarder's call order by `testing::FaultDriver`); the
// breaker's cool-down passes on a manual clock and probes close it again; meanwhile the proxy
// server answers /health and /status while 50 connections idle and 20 clients abandon heads and
// bodies. At each sample it reads the resident set size, the open descriptors and the threads;
// after every cycle it checks the provider_health rows against what the requests saw.
//
// Passes (exit 0) when the resident set moved by at most 2 MB over the last 5 minutes (the last
// half of a shorter run), descriptors and threads were back at their baseline at every sample,
// every health row matched, and every request was served. Not part of `make test`: run by hand.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/database/database.h"
#include "engine/proxy/server/connection_threads.h"
#include "engine/proxy/server/server.h"
#include "testing/fault_driver.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"
#include "testing/raw_http_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vevodaz::AppType;
using vevodaz::Provider;
using vevodaz::testing::FaultUpstream;
using Script = FaultUpstream::Script;

constexpr std::size_t kAtOnce = 32;
constexpr std::size_t kIdle = 50;
constexpr std::size_t kAbandon = 10;
constexpr double kRssWindowLimitMb = 2.0;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// A private temporary home: the soak never touches the user's own files.
class SoakHome {
 public:
  SoakHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
    for (auto [var, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
                            std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
      ::setenv(var, (root_ / sub).c_str(), 1);
    }
  }
  ~SoakHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

struct HealthRow {
  std::int64_t consecutive_failures = -1;
  std::int64_t is_healthy = -1;
  bool error_null = false;
  bool present = false;
};

HealthRow health(vevodaz::database::Database& db, std::string_view id) {
  HealthRow row;
  auto conn = vevodaz::database::lock_recovering(db);
  if (!conn) return row;
  auto st = (*conn)->prepare(fmt::format("SELECT consecutive_failures, is_healthy, last_error IS NULL FROM "
                                         "provider_health WHERE provider_id = '{}' AND app_type = 'claude'",
                                         id));
  if (!st) return row;
  auto stepped = st->step();
  if (!stepped || !*stepped) return row;
  row.present = true;
  row.consecutive_failures = st->int64(0).value_or(-1);
  row.is_healthy = st->int64(1).value_or(-1);
  row.error_null = st->int64(2).value_or(0) == 1;
  return row;
}

void sql(vevodaz::database::Database& db, std::string_view text) {
  auto conn = vevodaz::database::lock_recovering(db);
  if (!conn || !(*conn)->execute_batch(text)) {
    std::fprintf(stderr, "setup failed: %.*s\n", static_cast<int>(text.size()), text.data());
    std::exit(2);
  }
}

// The server side of the mix: idle connections, abandoned heads and bodies, and the two probes.
bool server_mix(std::uint16_t port) {
  asio::io_context io;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < kIdle + 2 * kAbandon; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect(to);
  }
  for (std::size_t i = kIdle; i < kIdle + kAbandon; ++i) {
    asio::write(sockets[i], asio::buffer(std::string_view("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")));
  }
  for (std::size_t i = kIdle + kAbandon; i < sockets.size(); ++i) {
    asio::write(sockets[i], asio::buffer(std::string_view(
                                "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n{\"m\":")));
  }
  bool ok = true;
  {
    vevodaz::testing::RawHttpClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ok = ok && client.read_response().result_int() == 200;
    client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto status = client.read_response();
    ok = ok && status.result_int() == 200 && status.body().find("\"running\":true") != std::string::npos;
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    boost::system::error_code ec;
    if (i % 2) sockets[i].set_option(asio::socket_base::linger(true, 0), ec);
    sockets[i].close(ec);
  }
  return ok;
}

// The descriptor count once the servers have finished closing what the clients left: the count
// holds still for 20 ms with no upstream connection open (at most 2 s of waiting).
std::size_t settled_descriptors(const FaultUpstream& a, const FaultUpstream& b) {
  std::size_t last = count_entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = count_entries("/proc/self/fd");
    if (now == last && a.open_connections() == 0 && b.open_connections() == 0) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const double duration = argc > 1 ? std::strtod(argv[1], nullptr) : 600.0;
  const double every = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
  if (!(duration > 0) || !(every > 0)) {
    std::fprintf(stderr, "usage: proxy_soak [seconds=600] [sample_seconds=10]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::err);
  SoakHome home;

  vevodaz::database::DatabaseOptions db_options;
  db_options.codex_config_dir = [dir = home.path()] { return dir / ".codex"; };
  db_options.proxy_client_host = [] { return std::optional<std::string>(); };
  auto opened = vevodaz::database::Database::init_at(home.path() / "vevodaz.db", std::move(db_options));
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().to_string().c_str());
    return 2;
  }
  std::shared_ptr<vevodaz::database::Database> db = std::move(*opened);
  std::map<std::string, Provider> providers;
  for (auto [id, sort] : {std::pair{"p1", 0}, std::pair{"p2", 1}}) {
    sql(*db, fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                         "in_failover_queue) VALUES ('{0}', 'claude', 'Name {0}', '{{}}', 'custom', {1}, 1)",
                         id, sort));
    auto read = db->get_provider_by_id(id, AppType::Claude);
    if (!read || !*read) return 2;
    providers[id] = **read;
  }
  sql(*db, "UPDATE proxy_config SET auto_failover_enabled = 1, circuit_failure_threshold = 4, "
           "circuit_success_threshold = 2, circuit_timeout_seconds = 60, circuit_error_rate_threshold = 0.6, "
           "circuit_min_requests = 10 WHERE app_type = 'claude'");

  vevodaz::testing::ManualClock clock;
  FaultUpstream faulty;
  FaultUpstream healthy;
  healthy.set_script(Script::sse(vevodaz::testing::kSplitStream));
  vevodaz::proxy::ProviderRouterOptions router_options;
  router_options.clock = &clock;
  vevodaz::proxy::ProviderRouter router(db, std::move(router_options));
  vevodaz::proxy::FailoverSwitchManager switches([](AppType) { return true; });
  auto route = std::make_shared<vevodaz::testing::RouteFake>();
  route->reset("p1");
  vevodaz::testing::FaultDriver driver(router, switches, route, providers,
                                       {{"p1", faulty.port()}, {"p2", healthy.port()}});
  vevodaz::testing::IoRunner io(4);

  vevodaz::testing::IoRunner server_io(2);
  vevodaz::proxy::ProxyServerOptions server_options;
  server_options.client_host = [] { return std::optional<std::string>(); };
  if (auto threads = vevodaz::proxy::ConnectionThreads::shared()) server_options.connection_threads = *threads;
  vevodaz::proxy::ProxyServer server(vevodaz::proxy::ProxyConfig{"127.0.0.1", 0, false}, db, nullptr, server_options);
  auto started = server_io.run(server.start());
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().to_string().c_str());
    return 2;
  }

  const auto faults = vevodaz::testing::fault_cases();
  std::size_t cycles = 0, requests = 0, health_mismatches = 0, unserved = 0, switch_mismatches = 0, probe_failures = 0;
  auto cycle = [&] {
    const auto& fault = faults[cycles % faults.size()];
    route->reset("p1");
    faulty.set_script(fault.script);
    const std::size_t before = faulty.request_count();
    auto outcomes = driver.wave(io.context(), kAtOnce, [&] {
      if (!fault.stalls) return;
      faulty.wait_for_requests(before + kAtOnce);
      driver.fire_idle_timers();
    });
    std::size_t failures = 0, switched = 0;
    for (const auto& o : outcomes) {
      if (o.served_by != "p2") ++unserved;
      switched += o.switched ? 1 : 0;
      for (const auto& a : o.attempts) failures += a.provider == "p1" && a.admitted ? 1 : 0;
    }
    requests += outcomes.size();
    if (switched != 1 || route->events().size() != 1) ++switch_mismatches;
    // The p1 row counts exactly this wave's failures: the cycle before ended on a success.
    const HealthRow h1 = health(*db, "p1");
    if (!h1.present || h1.consecutive_failures != static_cast<std::int64_t>(failures) || h1.is_healthy != 0 ||
        h1.error_null) {
      ++health_mismatches;
    }
    // Cool-down on the manual clock, then probes until the breaker closes.
    clock.advance(60s);
    faulty.set_script(Script::json(200, R"({"id":"msg_1"})"));
    auto breaker = router.find_circuit_breaker(AppType::Claude, "p1");
    for (int i = 0; i < 4 && breaker && breaker->state() != vevodaz::proxy::CircuitState::Closed; ++i) {
      for (const auto& o : driver.wave(io.context(), 1)) {
        if (!o.served_by) ++unserved;
        ++requests;
      }
    }
    const HealthRow h1_after = health(*db, "p1");
    const HealthRow h2 = health(*db, "p2");
    if (!breaker || breaker->state() != vevodaz::proxy::CircuitState::Closed || h1_after.consecutive_failures != 0 ||
        h1_after.is_healthy != 1 || !h1_after.error_null || h2.consecutive_failures != 0 || h2.is_healthy != 1 ||
        !h2.error_null) {
      ++health_mismatches;
    }
    if (!server_mix(started->port)) ++probe_failures;
    // The fakes' own records are not the proxy's memory.
    faulty.forget_ended_connections();
    healthy.forget_ended_connections();
    ++cycles;
  };

  // Warm-up: pools, caches and the database reach their working size.
  cycle();
  const std::size_t fd_baseline = settled_descriptors(faulty, healthy);
  const std::size_t thread_baseline = count_entries("/proc/self/task");
  struct Sample {
    double t;
    double rss;
    std::size_t fds;
    std::size_t threads;
  };
  std::vector<Sample> samples;
  bool baseline_kept = true;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::printf("%8s %8s %9s %9s %5s %7s %s\n", "t(s)", "cycles", "requests", "rss(MB)", "fds", "threads", "health");
  double next_sample = 0;
  for (;;) {
    const double t = elapsed();
    if (t >= next_sample) {
      Sample s{t, rss_mb(), settled_descriptors(faulty, healthy), count_entries("/proc/self/task")};
      if (s.fds != fd_baseline || s.threads != thread_baseline) baseline_kept = false;
      samples.push_back(s);
      std::printf("%8.1f %8zu %9zu %9.2f %5zu %7zu %s\n", s.t, cycles, requests, s.rss, s.fds, s.threads,
                  health_mismatches == 0 ? "ok" : "MISMATCH");
      std::fflush(stdout);
      next_sample += every;
    }
    if (t >= duration) break;
    cycle();
  }
  (void)server_io.run(server.stop());

  const double window = std::min(300.0, duration / 2);
  double lo = 1e18, hi = 0;
  for (const auto& s : samples) {
    if (s.t >= duration - window) {
      lo = std::min(lo, s.rss);
      hi = std::max(hi, s.rss);
    }
  }
  const double spread = hi >= lo ? hi - lo : 0;
  std::printf("baseline: %zu descriptors, %zu threads; kept at every sample: %s\n", fd_baseline, thread_baseline,
              baseline_kept ? "yes" : "NO");
  std::printf("rss over the last %.0f s: %.2f .. %.2f MB (spread %.2f MB, limit %.1f)\n", window, lo, hi, spread,
              kRssWindowLimitMb);
  std::printf("cycles %zu, requests %zu, unserved %zu, health mismatches %zu, switch mismatches %zu, "
              "server probe failures %zu, request task failures %zu\n",
              cycles, requests, unserved, health_mismatches, switch_mismatches, probe_failures,
              driver.task_failures.load());
  const bool pass = baseline_kept && spread <= kRssWindowLimitMb && unserved == 0 && health_mismatches == 0 &&
                    switch_mismatches == 0 && probe_failures == 0 && driver.task_failures.load() == 0;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
