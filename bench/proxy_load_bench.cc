// The proxy under load, each side in a process of its own: memory with large bodies 64 at a time
// and CPU per streamed event, side by side with the direct path in one run.
//
//   build/release/bench/proxy_load_bench
//   taskset -c 2,3 build/release/bench/proxy_load_bench     # the whole run on two cores
//
// Three processes, forked before any thread starts: the fake upstream (a loopback Chat Completions
// server with canned answers), the proxy (the app's server, route handlers and translations over a
// temporary home whose current Claude provider has the API format "openai_chat", pointed at the
// fake upstream), and the clients (this process). Claude Code's Messages requests go through the
// proxy; the direct path sends, from the same clients to the same upstream, the exact bytes the
// proxy sent upstream for the same request (captured once).
//
// Memory is a process's own. The proxy's peak is read from outside it, as any observer would read
// it (/proc/<pid>/status): its high-water mark (VmHWM) over its whole life, never reset, once 64
// clients have sent large bodies back to back for `kLargeSustained` after a warm-up of
// `kLargeWarmUp`. A few rounds (about a second) are not enough: under that load the peak goes on
// climbing for seconds, as the heaps settle into the mix of requests at every stage. The
// upstream's peak is taken over one phase (it resets its own at the phase's start by writing "5" to
// /proc/self/clear_refs): proxied, and direct while the clients send to it straight (what holding
// the same requests in flight costs a plain server). VmRSS is a resident set at one moment. CPU is
// a process's user and system time over a phase, and page faults its minor faults (each a page the
// process touched for the first time since the system gave it: memory mapped fresh), both from
// getrusage, read by the process itself on request.
//
// Reported:
//   - the proxy's resident set once started, and after a warm-up of one request of each kind;
//   - 412 KB requests one at a time (`kLargeAlone` on one connection, answered whole): requests per
//     second proxied and direct, the proxy's CPU per 1,000 requests and its page faults per request;
//   - 64 clients at once, each sending 412 KB requests one after the other for `kLargeSustained`
//     (answered whole): the proxy's peak after the warm-up and at the end, and the upstream's,
//     proxied; the upstream's, direct; the proxy's peak less its idle figure, per request in
//     flight and over the body size;
//   - streams of 200 text deltas (Chat streaming upstream, each event an HTTP chunk of its own and
//     25 of them to a socket write; Anthropic events to the client), at 1
//     and at 64 at once: streams per second proxied and direct, and the proxy's CPU per stream and
//     per upstream delta (the upstream's own CPU per stream beside it, both paths);
//   - 1 KB requests answered whole: p50 at 1 at a time and requests per second at 64 at once, both
//     paths, and the proxy's CPU per request.
// Any answer that is not 200, or a stream without its "message_stop", is counted and printed; the
// count must be 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/install.h"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using vevodaz::bench::BenchHome;
using vevodaz::bench::CannedUpstream;
using vevodaz::bench::Connection;
using vevodaz::bench::Exchange;
using vevodaz::bench::Pool;

constexpr int kDeltas = 200;
// The upstream's events to one socket write (each its own HTTP chunk).
constexpr std::size_t kEventsPerWrite = 25;
constexpr int kLargeClients = 64;
constexpr std::chrono::seconds kLargeWarmUp{3};
constexpr std::chrono::seconds kLargeSustained{15};
constexpr int kLargeAlone = 300;
constexpr int kStreamsAlone = 300;
constexpr int kStreamClients = 64;
constexpr int kStreamsPerClient = 20;
constexpr int kSmallRuns = 400;
constexpr int kSmallPerClient = 150;
constexpr std::string_view kUsageJson =
    R"({"prompt_tokens":1500,"completion_tokens":200,"total_tokens":1700,"prompt_tokens_details":{"cached_tokens":300}})";

// ---- the requests and the upstream's answers --------------------------------------------------

std::string request_text(bj::object req, bool stream) {
  if (stream) req["stream"] = true;
  return vevodaz::formats::json::write_compact(bj::value(std::move(req))).value();
}

// The body of json_bench (~390 KB), ending with a user's turn that brings it to 412 KB.
std::string large_request() {
  constexpr std::size_t kBytes = 412 * 1024;
  bj::object req = vevodaz::bench::anthropic_request(/*stream=*/false);
  req["messages"].as_array().push_back(bj::object{{"role", "user"}, {"content", "Go on."}});
  const std::size_t short_by = kBytes - request_text(req, false).size();
  req["messages"].as_array().back().as_object()["content"] = "Go on." + std::string(short_by, '.');
  return request_text(std::move(req), false);
}

// A Claude Code turn of 1 KB.
std::string small_request(bool stream) {
  bj::object req;
  req["model"] = "claude-sonnet-4-5";
  req["max_tokens"] = 1024;
  req["messages"] = bj::array{bj::object{{"role", "user"}, {"content", std::string(1024 - 110, 'x')}}};
  return request_text(std::move(req), stream);
}

std::string delta_text(int i) { return fmt::format("word{} ", i); }

std::string whole_answer() {
  std::string text;
  for (int i = 0; i < kDeltas; ++i) text += delta_text(i);
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"glm-bench","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         text + R"("},"finish_reason":"stop"}],"usage":)" + std::string(kUsageJson) + "}";
}

// The event stream as an upstream flushes it: each event an HTTP chunk of its own, and (see
// kEventsPerWrite) several chunks to a socket write, as a busy upstream's events reach the proxy.
std::vector<std::string> streamed_answer() {
  const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"glm-bench",)";
  std::vector<std::string> parts;
  parts.push_back(head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})" "\n\n");
  for (int i = 0; i < kDeltas; ++i) {
    parts.push_back(head + R"("choices":[{"index":0,"delta":{"content":")" + delta_text(i) +
                    R"("},"finish_reason":null}]})" "\n\n");
  }
  parts.push_back(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n");
  parts.push_back(head + R"("choices":[],"usage":)" + std::string(kUsageJson) + "}\n\ndata: [DONE]\n\n");
  return parts;
}

// ---- the child processes ----------------------------------------------------------------------

// A figure of /proc/<pid>/status (the calling process's by default) in kB; 0 when it cannot be read.
long status_kb(std::string_view field, pid_t pid = 0) {
  const std::string path = pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(field)) {
      kb = std::strtol(line + field.size(), nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

long cpu_us(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// A process's figures at one moment.
struct Figures {
  double rss_mb = 0;
  double hwm_mb = 0;
  double cpu_s = 0;
  long minor_faults = 0;
};

// One forked server: lines in, lines out. A child answers "stat" with its resident set, its peak
// resident set, its CPU time and its minor page faults; "reset" restarts its peak from its current resident set; "seen
// whole" and "seen stream" (the upstream) with the target, body and Authorization of the last request
// of that kind it captured, each length-prefixed; "quit" ends it.
class Child {
 public:
  // Forks `serve`, which gets the child's command and answer streams and must not return.
  template <typename Serve>
  explicit Child(Serve serve) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      std::FILE* in = ::fdopen(down[0], "r");
      std::FILE* out = ::fdopen(up[1], "w");
      serve(in, out);
      std::_Exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = ::fdopen(down[1], "w");
    from_ = ::fdopen(up[0], "r");
  }
  ~Child() {
    command("quit");
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void command(std::string_view line) {
    fmt::print(to_, "{}\n", line);
    std::fflush(to_);
  }
  std::string line() {
    std::string out;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) out += static_cast<char>(c);
    return out;
  }
  std::string field() {
    const std::size_t n = std::stoul(line());
    std::string out(n, '\0');
    if (n > 0 && std::fread(out.data(), 1, n, from_) != n) std::abort();
    return out;
  }
  Figures stat() {
    command("stat");
    long rss = 0;
    long hwm = 0;
    long cpu = 0;
    long faults = 0;
    if (std::sscanf(line().c_str(), "%ld %ld %ld %ld", &rss, &hwm, &cpu, &faults) != 4) std::abort();
    return {rss / 1024.0, hwm / 1024.0, cpu / 1e6, faults};
  }
  void reset_peak() {
    command("reset");
    (void)line();
  }
  // The child's high-water mark (VmHWM) over its life so far, in MB, read from outside it.
  double peak_mb() const { return static_cast<double>(status_kb("VmHWM:", pid_)) / 1024.0; }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

void write_field(std::FILE* out, std::string_view text) {
  fmt::print(out, "{}\n", text.size());
  std::fwrite(text.data(), 1, text.size(), out);
}

// The child's command loop, after it wrote its port. `seen(out, stream)` answers "seen whole" and
// "seen stream".
template <typename Seen>
void command_loop(std::FILE* in, std::FILE* out, Seen seen) {
  char line[64];
  while (std::fgets(line, sizeof line, in)) {
    const std::string_view command(line, std::strlen(line) - 1);
    if (command == "stat") {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      fmt::print(out, "{} {} {} {}\n", status_kb("VmRSS:"), status_kb("VmHWM:"), cpu_us(usage), usage.ru_minflt);
    } else if (command == "reset") {
      if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
      }
      fmt::print(out, "ok\n");
    } else if (command.starts_with("seen ")) {
      seen(out, command == "seen stream");
    } else {
      break;
    }
    std::fflush(out);
  }
}

void serve_upstream(std::FILE* in, std::FILE* out) {
  Pool pool(2);
  CannedUpstream upstream(pool.io(), "/chat/completions", whole_answer(), streamed_answer(), {}, kEventsPerWrite);
  upstream.capture = true;
  fmt::print(out, "{}\n", upstream.port());
  std::fflush(out);
  command_loop(in, out, [&](std::FILE* o, bool stream) {
    const CannedUpstream::Seen s = upstream.seen(stream);
    write_field(o, s.target);
    write_field(o, s.body);
    write_field(o, s.authorization);
  });
}

void serve_proxy(std::FILE* in, std::FILE* out, std::uint16_t upstream_port) {
  spdlog::set_level(spdlog::level::err);
  BenchHome home("vevodaz-proxy-load");
  auto db = vevodaz::database::Database::init();
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().to_string());
    std::_Exit(1);
  }
  vevodaz::Provider provider;
  provider.id = "bench-chat";
  provider.name = "Bench Chat";
  provider.settings_config =
      bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", upstream_port)},
                                    {"ANTHROPIC_AUTH_TOKEN", "sk-bench-chat-0123456789"},
                                    {"ANTHROPIC_MODEL", "glm-bench"}}}};
  provider.meta.emplace();
  provider.meta->api_format = "openai_chat";
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Claude, provider)) {
    fmt::print(stderr, "the provider could not be stored\n");
    std::_Exit(1);
  }
  vevodaz::proxy::providers::install_forwarder_seams();
  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) {
    fmt::print(stderr, "proxy: {}\n", port.error());
    std::_Exit(1);
  }
  fmt::print(out, "{}\n", *port);
  std::fflush(out);
  command_loop(in, out, [](std::FILE* o, bool) { write_field(o, ""); });
  proxy.stop();
}

// ---- the clients ------------------------------------------------------------------------------

const std::string kMessages = "/v1/messages";
const std::string kNoAuthorization;

bool answer_is_right(const Exchange& e, bool stream) {
  return e.status == 200 && (!stream || e.body.find("event: message_stop") != std::string::npos);
}

struct Run {
  double seconds = 0;
  int wrong = 0;
  int requests = 0;
};

// `clients` connections at once, each sending `per_client` requests one after the other.
Run run_concurrent(asio::io_context& io, std::uint16_t port, const std::string& target, const std::string& body,
                   const std::string& authorization, int clients, int per_client, bool stream) {
  std::atomic<int> bad{0};
  auto client = [&]() -> asio::awaitable<void> {
    Connection connection(port);
    for (int i = 0; i < per_client; ++i) {
      Exchange e = co_await connection.post(target, body, authorization);
      if (!answer_is_right(e, stream)) ++bad;
    }
  };
  const auto t0 = vevodaz::bench::BenchClock::now();
  std::vector<std::future<void>> running;
  for (int c = 0; c < clients; ++c) running.push_back(asio::co_spawn(asio::make_strand(io), client(), asio::use_future));
  for (auto& f : running) f.get();
  return {std::chrono::duration<double>(vevodaz::bench::BenchClock::now() - t0).count(), bad.load(),
          clients * per_client};
}

// `clients` connections at once, each sending requests one after the other until `duration` has
// passed (a request under way then is finished).
Run run_for(asio::io_context& io, std::uint16_t port, const std::string& target, const std::string& body,
            const std::string& authorization, int clients, std::chrono::seconds duration) {
  std::atomic<int> bad{0};
  std::atomic<int> sent{0};
  const auto t0 = vevodaz::bench::BenchClock::now();
  const auto end = t0 + duration;
  auto client = [&]() -> asio::awaitable<void> {
    Connection connection(port);
    while (vevodaz::bench::BenchClock::now() < end) {
      Exchange e = co_await connection.post(target, body, authorization);
      ++sent;
      if (!answer_is_right(e, false)) ++bad;
    }
  };
  std::vector<std::future<void>> running;
  for (int c = 0; c < clients; ++c) running.push_back(asio::co_spawn(asio::make_strand(io), client(), asio::use_future));
  for (auto& f : running) f.get();
  return {std::chrono::duration<double>(vevodaz::bench::BenchClock::now() - t0).count(), bad.load(), sent.load()};
}

struct Captured {
  std::string target;
  std::string body;
  std::string authorization;
};

// One request through the proxy, and what it sent upstream.
Captured capture(asio::io_context& io, Child& upstream, std::uint16_t proxy_port, const std::string& body, bool stream,
                 int& wrong) {
  Connection probe(proxy_port);
  const Exchange e = asio::co_spawn(io, probe.post(kMessages, body, kNoAuthorization), asio::use_future).get();
  if (!answer_is_right(e, stream)) {
    fmt::print("the proxy answered {} with:\n{}\n", e.status, e.body.substr(0, 2000));
    ++wrong;
  }
  upstream.command(stream ? "seen stream" : "seen whole");
  Captured out;
  out.target = upstream.field();
  out.body = upstream.field();
  out.authorization = upstream.field();
  return out;
}

int threads_now() { return static_cast<int>(status_kb("Threads:")); }

// The cores this process may run on (what `taskset` left it).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

void BM_ProxyLoad(benchmark::State& state) {
  // fork() copies only the calling thread: nothing may run on another one yet.
  if (threads_now() != 1) return state.SkipWithError("threads run before the servers were forked");
  Child upstream(serve_upstream);
  const auto upstream_port = static_cast<std::uint16_t>(std::stoul(upstream.line()));
  Child proxy([upstream_port](std::FILE* in, std::FILE* out) { serve_proxy(in, out, upstream_port); });
  const std::string proxy_line = proxy.line();
  if (proxy_line.empty()) return state.SkipWithError("the proxy did not start");
  const auto proxy_port = static_cast<std::uint16_t>(std::stoul(proxy_line));

  Pool clients(2);
  std::vector<std::string> lines;
  int wrong = 0;
  const double started_mb = proxy.stat().rss_mb;

  const std::string large = large_request();
  const std::string small_whole = small_request(false);
  const std::string small_stream = small_request(true);
  const Captured small_sent = capture(clients.io(), upstream, proxy_port, small_whole, false, wrong);
  const Captured stream_sent = capture(clients.io(), upstream, proxy_port, small_stream, true, wrong);
  const Captured large_sent = capture(clients.io(), upstream, proxy_port, large, false, wrong);
  const double idle_mb = proxy.stat().rss_mb;
  for (auto _ : state) {
    // Large bodies one at a time: what a request's memory costs when nothing else is in flight.
    {
      const Run direct = run_concurrent(clients.io(), upstream_port, large_sent.target, large_sent.body,
                                        large_sent.authorization, 1, kLargeAlone, false);
      const Figures p0 = proxy.stat();
      const Run proxied = run_concurrent(clients.io(), proxy_port, kMessages, large, kNoAuthorization, 1, kLargeAlone,
                                         false);
      const Figures p1 = proxy.stat();
      wrong += direct.wrong + proxied.wrong;
      const double cpu_ms_per_1000 = (p1.cpu_s - p0.cpu_s) * 1e6 / kLargeAlone;
      const double faults_per_request = static_cast<double>(p1.minor_faults - p0.minor_faults) / kLargeAlone;
      state.counters["large_c1_proxied_rps"] = kLargeAlone / proxied.seconds;
      state.counters["large_c1_proxy_cpu_ms_per_1000"] = cpu_ms_per_1000;
      state.counters["large_c1_proxy_faults_per_request"] = faults_per_request;
      lines.push_back(fmt::format(
          "request {} B, {} one at a time: proxied {:.0f} req/s, direct {:.0f} req/s; proxy CPU {:.0f} ms per 1,000 "
          "requests, {:.1f} page faults per request",
          large.size(), kLargeAlone, kLargeAlone / proxied.seconds, kLargeAlone / direct.seconds, cpu_ms_per_1000,
          faults_per_request));
    }

    // Large bodies 64 at a time, back to back: the peak the proxy process reaches under that load.
    upstream.reset_peak();
    const Run direct_large = run_for(clients.io(), upstream_port, large_sent.target, large_sent.body,
                                     large_sent.authorization, kLargeClients, kLargeSustained);
    const Figures direct_upstream = upstream.stat();
    upstream.reset_peak();
    const Run warm_up = run_for(clients.io(), proxy_port, kMessages, large, kNoAuthorization, kLargeClients, kLargeWarmUp);
    const double warm_peak_mb = proxy.peak_mb();
    const Run proxied_large =
        run_for(clients.io(), proxy_port, kMessages, large, kNoAuthorization, kLargeClients, kLargeSustained);
    const double peak_mb = proxy.peak_mb();
    const Figures proxied_proxy = proxy.stat();
    const Figures proxied_upstream = upstream.stat();
    wrong += direct_large.wrong + warm_up.wrong + proxied_large.wrong;
    const double added_mb = peak_mb - idle_mb;
    const double per_request_mb = added_mb / kLargeClients;
    state.counters["large_c64_proxy_peak_mb"] = peak_mb;
    state.counters["large_c64_direct_peak_mb"] = direct_upstream.hwm_mb;
    lines.push_back(fmt::format("request {} B (upstream body {} B), {} at once, back to back for {} s after {} s:",
                                large.size(), large_sent.body.size(), kLargeClients, kLargeSustained.count(),
                                kLargeWarmUp.count()));
    lines.push_back(fmt::format(
        "  peak resident MB: proxy {:.1f} ({:.1f} after the warm-up; idle {:.1f}, added {:.1f}: {:.2f} MB per request "
        "in flight, {:.1f}x the body), upstream {:.1f}; direct: upstream {:.1f}",
        peak_mb, warm_peak_mb, idle_mb, added_mb, per_request_mb,
        per_request_mb * 1024 * 1024 / static_cast<double>(large.size()), proxied_upstream.hwm_mb,
        direct_upstream.hwm_mb));
    lines.push_back(fmt::format("  requests/s: proxied {:.0f}, direct {:.0f}; proxy resident after the run {:.1f} MB",
                                proxied_large.requests / proxied_large.seconds,
                                direct_large.requests / direct_large.seconds, proxied_proxy.rss_mb));

    // Streams: the proxy's CPU per stream and per upstream delta.
    for (int at_once : {1, kStreamClients}) {
      const int per_client = at_once == 1 ? kStreamsAlone : kStreamsPerClient;
      const int streams = at_once * per_client;
      const Figures u0 = upstream.stat();
      const Run direct = run_concurrent(clients.io(), upstream_port, stream_sent.target, stream_sent.body,
                                        stream_sent.authorization, at_once, per_client, false);
      const Figures u1 = upstream.stat();
      const Figures p1 = proxy.stat();
      const Run proxied = run_concurrent(clients.io(), proxy_port, kMessages, small_stream, kNoAuthorization, at_once,
                                         per_client, true);
      const Figures u2 = upstream.stat();
      const Figures p2 = proxy.stat();
      wrong += direct.wrong + proxied.wrong;
      const double proxy_us_per_stream = (p2.cpu_s - p1.cpu_s) * 1e6 / streams;
      const std::string key = fmt::format("stream_c{}_", at_once);
      state.counters[key + "proxy_us_per_event"] = proxy_us_per_stream / kDeltas;
      state.counters[key + "proxied_per_s"] = streams / proxied.seconds;
      state.counters[key + "direct_per_s"] = streams / direct.seconds;
      lines.push_back(fmt::format(
          "streams of {} deltas, {:>2} at once: proxied {:>6.0f}/s, direct {:>6.0f}/s; proxy CPU {:>7.1f} us/stream, "
          "{:>5.2f} us/delta; upstream CPU {:>6.1f} us/stream proxied, {:>6.1f} direct",
          kDeltas, at_once, streams / proxied.seconds, streams / direct.seconds, proxy_us_per_stream,
          proxy_us_per_stream / kDeltas, (u2.cpu_s - u1.cpu_s) * 1e6 / streams,
          (u1.cpu_s - u0.cpu_s) * 1e6 / streams));
    }

    // 1 KB requests: one at a time, then 64 at once.
    const auto ok = [](const Exchange& e) { return e.status == 200; };
    const auto direct_one = vevodaz::bench::run_sequential(clients.io(), upstream_port, small_sent.target,
                                                           small_sent.body, small_sent.authorization, kSmallRuns, ok);
    const Figures p0 = proxy.stat();
    const auto proxied_one =
        vevodaz::bench::run_sequential(clients.io(), proxy_port, kMessages, small_whole, kNoAuthorization, kSmallRuns, ok);
    const Figures p1 = proxy.stat();
    wrong += direct_one.wrong + proxied_one.wrong;
    const Run direct_many = run_concurrent(clients.io(), upstream_port, small_sent.target, small_sent.body,
                                           small_sent.authorization, 64, kSmallPerClient, false);
    const Run proxied_many =
        run_concurrent(clients.io(), proxy_port, kMessages, small_whole, kNoAuthorization, 64, kSmallPerClient, false);
    wrong += direct_many.wrong + proxied_many.wrong;
    state.counters["small_added_p50_us"] = proxied_one.total_p50 - direct_one.total_p50;
    state.counters["small_c64_proxied_rps"] = 64 * kSmallPerClient / proxied_many.seconds;
    lines.push_back(fmt::format(
        "1 KB whole: p50 proxied {:.1f} us, direct {:.1f} us (added {:.1f}); proxy CPU {:.1f} us/request; 64 at once: "
        "proxied {:.0f} req/s, direct {:.0f} req/s",
        proxied_one.total_p50, direct_one.total_p50, proxied_one.total_p50 - direct_one.total_p50,
        (p1.cpu_s - p0.cpu_s) * 1e6 / kSmallRuns, 64 * kSmallPerClient / proxied_many.seconds,
        64 * kSmallPerClient / direct_many.seconds));
  }
  state.counters["proxy_idle_mb"] = idle_mb;
  state.counters["wrong_answers"] = wrong;
  fmt::print("proxy resident MB: {:.1f} once started, {:.1f} idle after one request of each kind\n", started_mb, idle_mb);
  for (const auto& l : lines) fmt::print("{}\n", l);
  fmt::print("answers not 200, or streams without their end: {}\n", wrong);
  fmt::print("memory: each side's own process (the proxy's peak = its VmHWM since it started; the upstream's since the "
             "phase began, reset through clear_refs); CPU: each process's getrusage over the phase; cores usable: {} of "
             "{}\n",
             usable_cores(), std::thread::hardware_concurrency());
  if (wrong > 0) state.SkipWithError("wrong answers");
}

BENCHMARK(BM_ProxyLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
