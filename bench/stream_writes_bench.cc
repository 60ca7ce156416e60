// Streamed answers through the local proxy, every streamed path of it, beside a direct client of the
// same upstream: how many writes a stream's events leave in, and what the proxy's CPU costs per event.
//
//   build/release/bench/stream_writes_bench
//
// One run, in one process per path: a loopback upstream that streams each event as an HTTP chunk of
// its own, several events to one socket write (as a busy upstream's events arrive), the proxy server
// with the production route handlers over a temporary home whose current provider has the path's
// format, and the clients. Each stream has 200 text deltas and the events that open and close the
// answer; the upstream sends them in writes of 25 events.
//
// Reported per path:
//   - writes per stream: the HTTP chunks of the client's answer (the proxy sends each write as one
//     chunk), beside the upstream's socket writes and its chunks (one per event);
//   - CPU per event (us): the process's CPU time over the proxied runs less that over the direct
//     runs, divided by the upstream events, one stream at a time and 64 at once;
//   - streams per second one at a time and 64 at once, proxied and direct.
// Every answer must be 200 and carry the last delta's text and the format's final event; the count of
// those that do not is printed and must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/proxy/providers/install.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
namespace vb = vevodaz::bench;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// These sizes fix the shape of a run. With 200 deltas an answer comes to 205 Messages events, 204
// chat events or 206 Responses events, and each of the three leaves the upstream in 10 socket
// writes. The sequential part sends 300 streams on one connection; the concurrent part sends 64 x
// 10 = 640.
constexpr int kDeltas = 200;
constexpr int kEventsPerWrite = 25;
constexpr int kSequentialRuns = 300;
constexpr int kConcurrent = 64;
constexpr int kPerClient = 10;

// Gives "word0 " up to "word199 ". The text goes into JSON literals unescaped, so it must stay
// free of quotes, backslashes and control characters. `run` looks for the last one in the answer,
// so a change here changes both what is sent and what is checked.
std::string delta_text(int i) { return fmt::format("word{} ", i); }

// ---- the upstream's events, one string per event -------------------------------------------------

std::string sse(std::string_view type, const std::string& data) { return fmt::format("event: {}\ndata: {}\n\n", type, data); }

// Builds the Messages stream: two opening events, the deltas, three closing ones. Literals that
// pass through fmt::format double their braces; those given to `sse` as data keep single ones,
// since `sse` takes them as an argument and not as a format.
std::vector<std::string> anthropic_events() {
  std::vector<std::string> out;
  out.push_back(sse("message_start",
                    R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                    R"("model":"claude-bench","content":[],"stop_reason":null,"stop_sequence":null,)"
                    R"("usage":{"input_tokens":1200,"output_tokens":1}}})"));
  out.push_back(sse("content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (int i = 0; i < kDeltas; ++i) {
    out.push_back(sse("content_block_delta",
                      fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
                                  delta_text(i))));
  }
  out.push_back(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  out.push_back(sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                                     R"("usage":{"input_tokens":1200,"output_tokens":200}})"));
  out.push_back(sse("message_stop", R"({"type":"message_stop"})"));
  return out;
}

std::vector<std::string> chat_events() {
  // The members common to all the JSON chunks, with the object left open: each push below adds its
  // own members and the closing brace.
  const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"glm-bench",)";
  std::vector<std::string> out;
  out.push_back(head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})" "\n\n");
  for (int i = 0; i < kDeltas; ++i) {
    // The first raw literal ends with the quote that opens the content string and the second
    // begins with the one that closes it. The "\n\n" is an ordinary literal joined on, because in
    // a raw one the backslashes would be sent as text and the event would have no blank line to
    // end it.
    out.push_back(head + R"("choices":[{"index":0,"delta":{"content":")" + delta_text(i) +
                  R"("},"finish_reason":null}]})" "\n\n");
  }
  out.push_back(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n");
  out.push_back(head + R"("choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":200,"total_tokens":1400}})" "\n\n");
  // The end mark of a chat stream is plain text, not JSON, so a reader has to test for it before
  // parsing. It counts as an event of its own.
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::vector<std::string> responses_events() {
  std::vector<std::string> out;
  // Numbers the events in the order they are pushed: 0 to 2 for the opening ones, 3 to 202 for the
  // deltas, 203 to 205 for the closing ones. Each push must use `seq++` exactly once, or the
  // numbers repeat or skip.
  int seq = 0;
  const std::string response_in_progress =
      R"({"id":"resp_bench","object":"response","created_at":1,"status":"in_progress","model":"gpt-bench","output":[]})";
  out.push_back(sse("response.created", fmt::format(R"({{"type":"response.created","sequence_number":{},"response":{}}})",
                                                    seq++, response_in_progress)));
  out.push_back(sse("response.output_item.added",
                    fmt::format(R"({{"type":"response.output_item.added","sequence_number":{},"output_index":0,)"
                                R"("item":{{"id":"msg_bench","type":"message","status":"in_progress","role":"assistant","content":[]}}}})",
                                seq++)));
  out.push_back(sse("response.content_part.added",
                    fmt::format(R"({{"type":"response.content_part.added","sequence_number":{},"item_id":"msg_bench",)"
                                R"("output_index":0,"content_index":0,"part":{{"type":"output_text","text":"","annotations":[]}}}})",
                                seq++)));
  // Collects the deltas, because this format repeats the whole text when it closes: in the text's
  // done event and in `item`, which goes into two more events. The closing events are therefore
  // far larger than the deltas.
  std::string text;
  for (int i = 0; i < kDeltas; ++i) {
    text += delta_text(i);
    out.push_back(sse("response.output_text.delta",
                      fmt::format(R"({{"type":"response.output_text.delta","sequence_number":{},"item_id":"msg_bench",)"
                                  R"("output_index":0,"content_index":0,"delta":"{}"}})",
                                  seq++, delta_text(i))));
  }
  out.push_back(sse("response.output_text.done",
                    fmt::format(R"({{"type":"response.output_text.done","sequence_number":{},"item_id":"msg_bench",)"
                                R"("output_index":0,"content_index":0,"text":"{}"}})",
                                seq++, text)));
  // The finished message is built once and used for both the item's done event and the output of
  // the completed response, so the two agree. It is passed on as a format argument, so its braces
  // are not read as placeholders.
  const std::string item = fmt::format(
      R"({{"id":"msg_bench","type":"message","status":"completed","role":"assistant",)"
      R"("content":[{{"type":"output_text","text":"{}","annotations":[]}}]}})",
      text);
  out.push_back(sse("response.output_item.done",
                    fmt::format(R"({{"type":"response.output_item.done","sequence_number":{},"output_index":0,"item":{}}})",
                                seq++, item)));
  out.push_back(sse("response.completed",
                    fmt::format(R"({{"type":"response.completed","sequence_number":{},"response":{{"id":"resp_bench",)"
                                R"("object":"response","created_at":1,"status":"completed","model":"gpt-bench",)"
                                R"("output":[{}],"usage":{{"input_tokens":1200,"output_tokens":200,"total_tokens":1400}}}}}})",
                                seq++, item)));
  return out;
}

// ---- the upstream -----------------------------------------------------------------------------

// Answers every POST with an event stream in the format its path names ("/messages", "/chat/completions",
// "/responses"): each event an HTTP chunk of its own, `kEventsPerWrite` of them to one socket write.
class BurstUpstream {
 public:
  // The answers are framed into bytes up front, so serving a request builds no events and the
  // upstream adds little CPU of its own to the runs. The lambda keeps `this`, so the object must
  // stay where it is while the server lives.
  explicit BurstUpstream(asio::io_context& io)
      : anthropic_(framed(anthropic_events())),
        chat_(framed(chat_events())),
        responses_(framed(responses_events())),
        server_(io, [this](const vb::LoopbackServer::Request& req, tcp::socket& socket) { return serve(req, socket); }) {}
  std::string base() const { return server_.base(); }
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, since `serve` may replace the string from a pool thread at
  // any moment. With requests in flight it names whichever target came last, so it is read when a
  // run has finished.
  std::string last_target() {
    std::lock_guard lock(mutex_);
    return last_target_;
  }
  // The socket writes of one answer.
  static int writes(std::string_view target) {
    // Frames the answer again just to count its writes, which needs no instance but costs a full
    // build; it is called outside the timed runs. The suffix tests must stay the same as those in
    // `serve`, or the count describes another answer than the one sent.
    return static_cast<int>(framed(target.ends_with("/messages")           ? anthropic_events()
                                   : target.ends_with("/chat/completions") ? chat_events()
                                                                           : responses_events())
                                .size());
  }
  // The divisor for CPU per event. It chooses by suffix as `serve` does, with Responses for a
  // target that matches neither of the other two.
  static int events(std::string_view target) {
    return target.ends_with("/messages")           ? static_cast<int>(anthropic_events().size())
           : target.ends_with("/chat/completions") ? static_cast<int>(chat_events().size())
                                                   : static_cast<int>(responses_events().size());
  }

 private:
  // The socket writes of one answer: the head with the first event, then `kEventsPerWrite` events
  // (as chunks) per write, the last one with the body's end.
  static std::vector<std::string> framed(const std::vector<std::string>& events) {
    // Worked through for 205 events: event 0 leaves with the head, events 1 to 25 make the second
    // write, and so on up to event 200 in the ninth. The tenth holds events 201 to 204 and the end
    // of the body. The list must not be empty, because `events[0]` is read unchecked.
    std::vector<std::string> writes;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // A chunk is its size in hex, a line end, the bytes and another line end. The 14 bytes of
    // "data: [DONE]\n\n" are announced as "e". The size counts the event alone, without the
    // framing line ends.
    out += fmt::format("{:x}\r\n{}\r\n", events[0].size(), events[0]);
    writes.push_back(std::move(out));
    out.clear();
    for (std::size_t i = 1; i < events.size(); ++i) {
      out += fmt::format("{:x}\r\n{}\r\n", events[i].size(), events[i]);
      // The test is on the event's index and not on how many are gathered, which works because
      // event 0 has already gone.
      if (i % kEventsPerWrite == 0) {
        writes.push_back(std::move(out));
        // A moved-from string has no promised content, so it is cleared before the next group is
        // appended.
        out.clear();
      }
    }
    // The zero-size chunk ends the body without closing the connection, which lets a client send
    // its next request on the same one. Were the last index a multiple of 25, this write would
    // hold nothing else.
    out += "0\r\n\r\n";
    writes.push_back(std::move(out));
    return writes;
  }

  asio::awaitable<bool> serve(const vb::LoopbackServer::Request& req, tcp::socket& socket) {
    const std::string_view target = req.target();
    {
      // The lock ends with this block, before the first co_await. Held across a suspension it
      // could be released on another thread than the one that took it, which std::mutex does not
      // allow.
      std::lock_guard lock(mutex_);
      last_target_ = std::string(target);
    }
    const std::vector<std::string>& writes = target.ends_with("/messages")           ? anthropic_
                                             : target.ends_with("/chat/completions") ? chat_
                                                                                     : responses_;
    // Each string goes out by its own async_write, and the next starts when the previous one is
    // finished, so the groups stay in order. The operating system may still split or join them on
    // the way.
    for (const std::string& w : writes) {
      // as_tuple hands a failure back as `ec` instead of throwing. A client that went away thus
      // ends this answer with false, and the remaining writes are not tried.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(w), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return true;
  }

  // Filled in the constructor and const from then on, so connections on several threads read the
  // three answers without the lock. The mutex guards `last_target_` alone.
  const std::vector<std::string> anthropic_;
  const std::vector<std::string> chat_;
  const std::vector<std::string> responses_;
  std::mutex mutex_;
  std::string last_target_;
  // Members are built in order and destroyed in reverse, so the server starts after the answers
  // and the mutex exist and goes before them.
  vb::LoopbackServer server_;  // last: it serves from the members above
};

// ---- the client -------------------------------------------------------------------------------

struct Streamed {
  unsigned status = 0;
  int chunks = 0;  // HTTP chunks of the answer's body
  std::string body;
};

// One kept-alive connection that POSTs and reads a chunked answer, counting its chunks.
class StreamClient {
 public:
  // Only notes the port; the connection is made by the first `post`. One object serves one request
  // at a time, since the stream and the buffer are shared between calls.
  explicit StreamClient(std::uint16_t port) : port_(port) {}
  asio::awaitable<Streamed> post(const std::string& target, const std::string& body, const std::string& authorization) {
    // Connects on the first call and again after an answer that ended the connection. In a run of
    // 300 requests over a kept-alive connection the cost of connecting is paid once.
    if (!stream_) {
      stream_ = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
      co_await stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
      // Turns off Nagle's delay, so a small piece of a request is not held back until earlier data
      // is acknowledged, which would show up as lost streams per second.
      stream_->socket().set_option(tcp::no_delay(true));
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    // An empty string means no header at all, not an empty one.
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    co_await http::async_write(*stream_, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    // Lifts the size limit Beast sets on a response body by default, so a long answer is not
    // turned into a read error.
    parser.body_limit(boost::none);
    Streamed out;
    // Beast keeps a reference to this callback and not a copy, so it is a named local that
    // outlives the read. It is also called for the closing chunk of size 0, which carries no data
    // and is left out of the count.
    auto on_chunk = [&out](std::uint64_t size, std::string_view, beast::error_code&) {
      if (size > 0) ++out.chunks;
    };
    parser.on_chunk_header(on_chunk);
    // Completes when the whole answer is in. A network error throws here, leaves the coroutine and
    // reaches the caller through the future.
    co_await http::async_read(*stream_, buffer_, parser, asio::use_awaitable);
    out.status = parser.get().result_int();
    // Dropping the stream makes the next `post` connect anew; sending on a connection the server
    // is closing would fail.
    if (!parser.get().keep_alive()) stream_.reset();
    out.body = std::move(parser.get().body());
    co_return out;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<beast::tcp_stream> stream_;
  // Kept between requests because a read may take in more bytes than one answer needs, and those
  // belong to the next.
  beast::flat_buffer buffer_;
};

// Totals for one call of `run`. `streams` counts the wrong answers too, so the rates and averages
// are over all requests sent.
struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  double chunks_per_stream = 0;
  int streams = 0;
  int wrong = 0;
};

// `clients` connections, each sending `per_client` requests one after the other.
Run run(asio::io_context& io, std::uint16_t port, const std::string& target, const std::string& body,
        const std::string& authorization, int clients, int per_client, std::string_view must_end_with) {
  // Atomic because the clients run on strands of a pool with more than one thread and add to the
  // same counters.
  std::atomic<int> bad{0};
  std::atomic<long> chunks{0};
  // The coroutine reaches its captures through this lambda object, and they are references to
  // locals and parameters of `run`. The waiting on the futures below is what keeps them alive long
  // enough.
  auto client = [&]() -> asio::awaitable<void> {
    StreamClient connection(port);
    for (int i = 0; i < per_client; ++i) {
      Streamed s = co_await connection.post(target, body, authorization);
      chunks += s.chunks;
      // The marker is searched for anywhere in the body, whatever the parameter's name suggests.
      // An empty marker is found in any string, which leaves the status and the last delta as the
      // test.
      const bool right = s.status == 200 && s.body.find(delta_text(kDeltas - 1)) != std::string::npos &&
                         s.body.find(must_end_with) != std::string::npos;
      if (!right) ++bad;
    }
  };
  // Both clocks start before the first client is spawned, so the time to connect is counted.
  // `cpu_seconds` covers the whole process: clients, upstream and proxy together. It means
  // something only as the difference between two runs of the same shape.
  const double cpu0 = vb::cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::future<void>> running;
  // A strand per client keeps the steps of one connection from running at once while different
  // clients may run in parallel.
  for (int c = 0; c < clients; ++c) running.push_back(asio::co_spawn(asio::make_strand(io), client(), asio::use_future));
  // Waits for each client in turn and rethrows what its coroutine threw, so a broken connection is
  // not counted as a wrong answer but ends the run.
  for (auto& f : running) f.get();
  Run out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu_seconds = vb::cpu_seconds() - cpu0;
  out.streams = clients * per_client;
  // An average, so it can be fractional: 640 streams with 7,040 chunks in all give 11.0.
  out.chunks_per_stream = static_cast<double>(chunks.load()) / out.streams;
  out.wrong = bad.load();
  return out;
}

// ---- the paths --------------------------------------------------------------------------------

struct Path {
  // Also used in the name of the temporary home and in the provider's id, so it should be fit for
  // a path and differ between paths.
  const char* name;
  vevodaz::AppType app;
  const char* api_format;  // "" for the app's own
  bool codex_request;      // a Responses request to /v1/responses, else a Messages one to /v1/messages
  // Written in the client's format, not the upstream's. With a Messages client over a chat
  // upstream it is "message_stop", which the upstream never sends, so finding it shows that the
  // stream was converted to its end.
  const char* final_marker;  // what the client's answer must carry
};

const std::string kClaudeRequest =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,"messages":[{"role":"user","content":"Say the words."}]})";
const std::string kCodexRequest =
    R"({"model":"gpt-5-codex","stream":true,"instructions":"Be brief.","input":[{"type":"message","role":"user",)"
    R"("content":[{"type":"input_text","text":"Say the words."}]}]})";

// Sets up one path from end to end, then measures it. The locals are destroyed in reverse order:
// the client pool and the proxy go before the database, the upstream and the home they were
// started on.
void BM_StreamWrites(benchmark::State& state, Path path) {
  // Log lines below error level would be written during the runs and charged to the proxy's CPU.
  spdlog::set_level(spdlog::level::err);
  vb::BenchHome home(std::string("vevodaz-stream-writes-") + path.name);
  vb::Pool upstream_pool(2);
  BurstUpstream upstream(upstream_pool.io());

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = std::string("bench-") + path.name;
  provider.name = path.name;
  if (path.app == vevodaz::AppType::Claude) {
    // The Claude base address has no version part, while the Codex one below ends in "/v1". The
    // upstream looks at the end of the target, so either form finds its answer.
    provider.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", upstream.base()},
                                                             {"ANTHROPIC_AUTH_TOKEN", "sk-bench-0123456789"},
                                                             {"ANTHROPIC_MODEL", "model-bench"}}}};
  } else {
    provider.settings_config = bj::object{{"auth", bj::object{{"OPENAI_API_KEY", "sk-bench-codex-0123456789"}}},
                                          {"base_url", upstream.base() + "/v1"}};
  }
  // For an empty format `meta` stays unset instead of holding an empty string.
  if (*path.api_format != '\0') {
    provider.meta.emplace();
    provider.meta->api_format = path.api_format;
  }
  if (!vb::store_current_provider(**db, path.app, provider)) return state.SkipWithError("the provider could not be stored");
  vevodaz::proxy::providers::install_forwarder_seams();
  vb::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  vb::Pool client_pool(2);
  const std::string& body = path.codex_request ? kCodexRequest : kClaudeRequest;
  const std::string target = path.codex_request ? "/v1/responses" : "/v1/messages";
  const std::string authorization = path.codex_request ? "Bearer PROXY_MANAGED" : "";
  const std::string no_authorization;
  int wrong = 0;
  // The counters are assigned and not added to, so they hold the last pass; `wrong` is summed over
  // the passes.
  for (auto _ : state) {
    // One request through the proxy names the upstream's path for the direct client; both warm up.
    Run probe = run(client_pool.io(), *port, target, body, authorization, 1, 5, path.final_marker);
    // After a failed probe one more request is sent on a new connection to print the status and
    // the first 1500 bytes, since `run` keeps no bodies. SkipWithError does not leave the loop by
    // itself, hence the return.
    if (probe.wrong != 0) {
      StreamClient c(*port);
      Streamed s = asio::co_spawn(client_pool.io(), c.post(target, body, authorization), asio::use_future).get();
      fmt::print("{}: the proxy answered {} with:\n{}\n", path.name, s.status, s.body.substr(0, 1500));
      return state.SkipWithError("the proxied answer is wrong");
    }
    // Read right after the probe, while the last request the upstream saw is still the proxy's.
    // Once a direct run has started it would just repeat the target given to that run.
    const std::string upstream_target = upstream.last_target();
    const int events = BurstUpstream::events(upstream_target);
    // The direct client sees the upstream's own format, whose final event may differ from the one
    // the path's client expects, so no marker is asked of it. It also sends the client's request
    // body unchanged, which is fine because `serve` chooses its answer by target alone.
    const char* direct_marker = "";
    (void)run(client_pool.io(), upstream.port(), upstream_target, body, no_authorization, 1, 5, direct_marker);

    // Each proxied run has a direct one with the same clients, requests and upstream answer, so
    // subtracting leaves what the proxy adds.
    const Run direct1 = run(client_pool.io(), upstream.port(), upstream_target, body, no_authorization, 1,
                            kSequentialRuns, direct_marker);
    const Run proxied1 = run(client_pool.io(), *port, target, body, authorization, 1, kSequentialRuns, path.final_marker);
    const Run direct64 =
        run(client_pool.io(), upstream.port(), upstream_target, body, no_authorization, kConcurrent, kPerClient, direct_marker);
    const Run proxied64 =
        run(client_pool.io(), *port, target, body, authorization, kConcurrent, kPerClient, path.final_marker);
    wrong += proxied1.wrong + proxied64.wrong + direct1.wrong + direct64.wrong;

    // For example, 0.30 s over 300 proxied streams is 1.0 ms each and 0.09 s over 300 direct ones
    // is 0.3 ms; the 0.7 ms left over 205 events gives about 3.4 us. Noise can make a very small
    // difference negative.
    auto cpu_us_per_event = [events](const Run& p, const Run& d) {
      return (p.cpu_seconds / p.streams - d.cpu_seconds / d.streams) * 1e6 / events;
    };
    state.counters["events_per_stream"] = events;
    state.counters["writes_per_stream_proxied"] = proxied1.chunks_per_stream;
    state.counters["upstream_writes_per_stream"] = BurstUpstream::writes(upstream_target);
    state.counters["cpu_us_per_event_c1"] = cpu_us_per_event(proxied1, direct1);
    state.counters["cpu_us_per_event_c64"] = cpu_us_per_event(proxied64, direct64);
    state.counters["streams_per_s_c1_proxied"] = proxied1.streams / proxied1.seconds;
    state.counters["streams_per_s_c1_direct"] = direct1.streams / direct1.seconds;
    state.counters["streams_per_s_c64_proxied"] = proxied64.streams / proxied64.seconds;
    state.counters["streams_per_s_c64_direct"] = direct64.streams / direct64.seconds;
    fmt::print(
        "{:<17} {} events: writes/stream proxied {:>6.1f} (64 at once {:>6.1f}), upstream {} writes; CPU added "
        "{:>5.2f} us/event (64 at once {:>5.2f}); streams/s one at a time {:>6.0f} (direct {:>6.0f}), 64 at once "
        "{:>6.0f} (direct {:>6.0f})\n",
        path.name, events, proxied1.chunks_per_stream, proxied64.chunks_per_stream, BurstUpstream::writes(upstream_target),
        cpu_us_per_event(proxied1, direct1), cpu_us_per_event(proxied64, direct64), proxied1.streams / proxied1.seconds,
        direct1.streams / direct1.seconds, proxied64.streams / proxied64.seconds, direct64.streams / direct64.seconds);
  }
  // Set after the loop, so it is missing when a path was skipped. A wrong answer in the measured
  // runs is reported here and printed, but does not stop the benchmark as a failed probe does.
  state.counters["wrong_answers"] = wrong;
  if (wrong != 0) fmt::print("{}: answers that are not 200 or miss the text or the end: {}\n", path.name, wrong);
  proxy.stop();
}

// One iteration already sends 10 warm-up and 1,880 measured streams, so the library is told not to
// repeat it. Real time is used because the work happens on other threads while the benchmark's own
// mostly waits. The time it reports covers the whole sequence; the results are in the counters.
BENCHMARK_CAPTURE(BM_StreamWrites, claude_relay, Path{"claude_relay", vevodaz::AppType::Claude, "", false, "message_stop"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamWrites, claude_chat,
                  Path{"claude_chat", vevodaz::AppType::Claude, "openai_chat", false, "message_stop"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamWrites, claude_responses,
                  Path{"claude_responses", vevodaz::AppType::Claude, "openai_responses", false, "message_stop"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamWrites, codex_native, Path{"codex_native", vevodaz::AppType::Codex, "", true, "response.completed"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamWrites, codex_chat,
                  Path{"codex_chat", vevodaz::AppType::Codex, "openai_chat", true, "response.completed"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The upstream speaks Messages here and the client must still see "response.completed", so the
// divisor is 205 events although the client reads a Responses stream.
BENCHMARK_CAPTURE(BM_StreamWrites, codex_anthropic,
                  Path{"codex_anthropic", vevodaz::AppType::Codex, "anthropic", true, "response.completed"})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
