#include "engine/proxy/forwarder/response_check.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/proxy/sse.h"
#include "engine/proxy/upstream/content_encoding.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using TimePoint = Timer::TimePoint;
using Result = std::expected<ProxyResponse, ProxyError>;

constexpr std::size_t kWholeBodyLimit = hyper_client::kMaxUpstreamBody;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

// ---------------------------------------------------------------------------------------------
// JSON and event-block reading

std::optional<bj::value> parse_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

std::optional<std::string_view> as_string(const bj::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_string());
}

struct EventBlock {
  std::string event;               // the last "event:" line's name, trimmed
  std::optional<bj::value> data;   // the joined "data:" lines, when there were any and they parse
};

std::string_view after_field(std::string_view line, std::size_t prefix) {
  std::string_view rest = line.substr(prefix);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

EventBlock read_event_block(std::string_view block) {
  EventBlock out;
  std::string data;
  bool has_data = false;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      out.event = std::string(trim_unicode_whitespace(after_field(line, 6)));
    } else if (line.starts_with("data:")) {
      if (has_data) data.push_back('\n');
      data.append(after_field(line, 5));
      has_data = true;
    }
  }
  if (has_data) out.data = parse_json(data);
  return out;
}

std::optional<std::string> event_type(const EventBlock& block) {
  if (!block.event.empty()) return block.event;
  if (block.data) {
    if (auto type = string_member(*block.data, "type")) return std::string(*type);
  }
  return std::nullopt;
}

bool is_prelude_type(std::string_view type) {
  return type == "response.created" || type == "response.in_progress" || type == "response.queued";
}

bool is_error_type(std::string_view type) { return type == "error" || type == "response.failed"; }

// The failure of a Responses event: the opaque-state rejection when the hooks see one, else
// TransformError "Responses upstream {code}: {message}".
ProxyError start_event_failure(const bj::value& e, std::optional<std::string_view> status_code,
                               std::string_view default_message, const RectifierHooks& hooks) {
  if (auto rejection = hooks.in_stream_rejection(e, nullptr)) return std::move(*rejection);
  std::string_view code = "upstream_error";
  if (auto t = string_member(e, "type")) {
    code = *t;
  } else if (auto c = string_member(e, "code")) {
    code = *c;
  } else if (status_code) {
    code = *status_code;
  }
  std::string_view message = default_message;
  if (auto m = string_member(e, "message")) {
    message = *m;
  } else if (auto s = as_string(e)) {
    message = *s;
  }
  return ProxyError::transform(fmt::format("Responses upstream {}: {}", code, message));
}

// ---------------------------------------------------------------------------------------------
// Reading a body stream against deadlines

// Items travel boxed: the channel default-constructs its payload on cancellation, which a bare
// std::expected makes the compiler warn about.
using ReadChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<BodyRead>)>;

// Reads a body stream one item at a time in a task of its own, so that a wait for the next item
// can lose against a deadline without losing the item: the read goes on and its item is the next
// one taken. The read task, its cancellation and the slot it uses all run on one strand.
class StreamReader {
 public:
  StreamReader(asio::any_io_executor executor, std::shared_ptr<BodyStream> stream)
      : state_(std::make_shared<State>(asio::make_strand(executor), std::move(stream))) {}
  StreamReader(StreamReader&&) = default;
  StreamReader& operator=(StreamReader&&) = delete;
  ~StreamReader() { abandon(); }

  // The next item; nullopt when `deadline` came first (the read stays pending).
  asio::awaitable<std::optional<BodyRead>> next(std::optional<TimePoint> deadline, const Timer& timer) {
    start();
    if (!deadline) {
      auto item = co_await state_->channel.async_receive(asio::use_awaitable);
      reading_ = false;
      co_return std::move(*item);
    }
    // A receive that loses is cancelled and takes nothing: the item stays for the next one.
    std::shared_ptr<BodyRead> item;
    auto receive = receive_into(state_, item);
    if (!co_await run_until(timer, *deadline, std::move(receive))) co_return std::nullopt;
    reading_ = false;
    co_return std::move(*item);
  }

  // Ends a pending read and lets go of the upstream, so that a read that does not heed the
  // cancellation ends too.
  void abandon() {
    if (!state_ || !reading_) return;
    reading_ = false;
    auto state = state_;
    asio::post(state->strand, [state] {
      if (state->signal) state->signal->emit(asio::cancellation_type::terminal);
      state->stream->abort();
    });
  }

  // The reader, pending read included, as the rest of a body.
  std::shared_ptr<BodyStream> into_rest() &&;

 private:
  struct State {
    State(asio::strand<asio::any_io_executor> s, std::shared_ptr<BodyStream> b)
        : strand(std::move(s)), stream(std::move(b)), channel(strand, 1) {}
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<BodyStream> stream;
    ReadChannel channel;
    // The signal of the read in flight. Each read gets its own: installing a read's handler in a
    // slot destroys the handler there before, which a finished read may still be clearing.
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  static asio::awaitable<void> receive_into(std::shared_ptr<State> state, std::shared_ptr<BodyRead>& out) {
    out = co_await state->channel.async_receive(asio::use_awaitable);
  }

  static asio::awaitable<void> read_one(std::shared_ptr<State> state) {
    auto item = std::make_shared<BodyRead>(co_await state->stream->next());
    co_await state->channel.async_send(boost::system::error_code(), std::move(item), asio::use_awaitable);
  }

  void start() {
    if (reading_) return;
    reading_ = true;
    auto state = state_;
    asio::dispatch(state->strand, [state] {
      auto signal = std::make_shared<asio::cancellation_signal>();
      state->signal = signal;
      // The completion keeps its signal alive until the read has let go of the slot.
      asio::co_spawn(state->strand, read_one(state),
                     asio::bind_cancellation_slot(signal->slot(), [state, signal](std::exception_ptr) {}));
    });
  }

  std::shared_ptr<State> state_;
  bool reading_ = false;

  friend class RestStream;
};

// The rest of a body after a check: a pending read's item first, then the upstream stream itself.
class RestStream final : public BodyStream {
 public:
  explicit RestStream(StreamReader reader) : reader_(std::move(reader)) {}
  asio::awaitable<BodyRead> next() override {
    if (reader_.reading_) {
      auto item = co_await reader_.next(std::nullopt, Timer::system());
      co_return std::move(*item);
    }
    co_return co_await reader_.state_->stream->next();
  }
  // The upstream is let go on the reader's strand; a pending read then ends with its failure,
  // which reaches the waiting `next` through the channel.
  void abort() override {
    auto state = reader_.state_;
    if (!state) return;
    asio::dispatch(state->strand, [state] { state->stream->abort(); });
  }

 private:
  StreamReader reader_;
};

std::shared_ptr<BodyStream> StreamReader::into_rest() && { return std::make_shared<RestStream>(std::move(*this)); }

// A body that ends with one failure, for handing a read error on to the body reader.
class FailedStream final : public BodyStream {
 public:
  explicit FailedStream(std::string text) : text_(std::move(text)) {}
  asio::awaitable<BodyRead> next() override { co_return std::unexpected(text_); }

 private:
  std::string text_;
};

std::optional<TimePoint> deadline_after(const Timer& timer, std::chrono::seconds timeout) {
  if (timeout.count() == 0) return std::nullopt;
  return timer.now() + timeout;
}

// What a stream check read so far, ready to go back in front of the rest.
struct Primed {
  std::uint16_t status;
  HeaderMap headers;
  std::vector<std::string> chunks;
  std::size_t total = 0;
};

ProxyResponse release(Primed primed, StreamReader reader) {
  return ProxyResponse::with_prefix(primed.status, std::move(primed.headers), std::move(primed.chunks),
                                    std::move(reader).into_rest());
}

ProxyResponse ended(Primed primed) {
  return ProxyResponse::streamed(primed.status, std::move(primed.headers), std::move(primed.chunks));
}

// ---------------------------------------------------------------------------------------------
// The steps

// Waits for a streamed answer's first chunk under `streaming_first_byte_timeout`.
asio::awaitable<Result> prime_streaming_response(ProxyResponse response, const SuccessCheckSettings& settings) {
  const auto timeout = settings.streaming_first_byte_timeout;
  Primed primed{response.status(), response.headers(), {}, 0};
  StreamReader reader(co_await asio::this_coro::executor, std::move(response).bytes_stream());
  auto item = co_await reader.next(deadline_after(*settings.timer, timeout), *settings.timer);
  if (!item) {
    co_return std::unexpected(ProxyError::timeout(
        fmt::format("流式响应首包超时: {}s（上游已返回响应头但未返回数据）", timeout.count())));
  }
  if (!item->has_value()) {
    co_return std::unexpected(ProxyError::forward_failed(fmt::format("读取流式响应首包失败: {}", item->error())));
  }
  if (!item->value()) co_return std::unexpected(ProxyError::forward_failed("流式响应在首包到达前结束"));
  primed.chunks.push_back(std::move(*item->value()));
  co_return release(std::move(primed), std::move(reader));
}

// Reads a whole body under `non_streaming_timeout`; the body reader decides limits and errors.
asio::awaitable<Result> read_whole_body_in_time(ProxyResponse response, const SuccessCheckSettings& settings) {
  const auto timeout = settings.non_streaming_timeout;
  const auto deadline = settings.timer->now() + timeout;
  Primed primed{response.status(), response.headers(), {}, 0};
  StreamReader reader(co_await asio::this_coro::executor, std::move(response).bytes_stream());
  std::shared_ptr<BodyStream> rest;
  while (true) {
    auto item = co_await reader.next(deadline, *settings.timer);
    if (!item) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", timeout.count())));
    }
    if (!item->has_value()) {
      rest = std::make_shared<FailedStream>(std::move(item->error()));
      break;
    }
    if (!item->value()) break;
    primed.total += item->value()->size();
    primed.chunks.push_back(std::move(*item->value()));
    if (primed.total > kWholeBodyLimit) {
      rest = std::move(reader).into_rest();
      break;
    }
  }
  const std::uint16_t status = primed.status;
  HeaderMap headers = primed.headers;
  ProxyResponse gathered = rest ? ProxyResponse::with_prefix(status, std::move(primed.headers),
                                                             std::move(primed.chunks), std::move(rest))
                                : ProxyResponse::streamed(status, std::move(primed.headers), std::move(primed.chunks));
  auto body = co_await std::move(gathered).bytes_with_limit(kWholeBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return ProxyResponse::buffered(status, std::move(headers), std::move(*body));
}

asio::awaitable<Result> prepare_success_response_for_failover(ProxyResponse response,
                                                              const SuccessCheckSettings& settings,
                                                              bool is_streaming) {
  if (is_streaming) {
    if (settings.streaming_first_byte_timeout.count() == 0) co_return std::move(response);
    co_return co_await prime_streaming_response(std::move(response), settings);
  }
  if (settings.non_streaming_timeout.count() == 0) co_return std::move(response);
  co_return co_await read_whole_body_in_time(std::move(response), settings);
}

// A whole body for an envelope check: the raw bytes, and the text to inspect (decoded when the
// answer names a content coding and decoding works; the raw bytes otherwise).
struct InspectedBody {
  std::uint16_t status;
  HeaderMap headers;
  std::string raw;
  std::optional<std::string> decoded;
  std::string_view text() const { return decoded ? std::string_view(*decoded) : std::string_view(raw); }
};

asio::awaitable<std::expected<InspectedBody, ProxyError>> read_for_inspection(ProxyResponse response) {
  InspectedBody out{response.status(), response.headers(), {}, std::nullopt};
  auto body = co_await std::move(response).bytes_with_limit(kWholeBodyLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  out.raw = std::move(*body);
  if (auto coding = content_encoding::get_content_encoding(out.headers)) {
    auto decoded = content_encoding::decompress_body_with_limit(*coding, out.raw, kWholeBodyLimit);
    if (decoded && *decoded) out.decoded = std::move(**decoded);
  }
  co_return out;
}

asio::awaitable<Result> check_codex_anthropic_envelope(ProxyResponse response) {
  auto body = co_await read_for_inspection(std::move(response));
  if (!body) co_return std::unexpected(std::move(body).error());
  if (auto message = codex_anthropic_error_envelope_message(body->text())) {
    co_return std::unexpected(
        ProxyError::transform(fmt::format("Anthropic upstream returned a 2xx error envelope: {}", *message)));
  }
  co_return ProxyResponse::buffered(body->status, std::move(body->headers), std::move(body->raw));
}

asio::awaitable<Result> validate_responses_success_response(ProxyResponse response, const RectifierHooks& hooks) {
  auto body = co_await read_for_inspection(std::move(response));
  if (!body) co_return std::unexpected(std::move(body).error());
  if (auto message = responses_error_envelope_message(body->text())) {
    if (auto rejection = responses_envelope_opaque_rejection(body->text(), hooks)) {
      co_return std::unexpected(std::move(*rejection));
    }
    co_return std::unexpected(
        ProxyError::transform(fmt::format("Responses upstream returned a 2xx failure: {}", *message)));
  }
  co_return ProxyResponse::buffered(body->status, std::move(body->headers), std::move(body->raw));
}

// The verdict of `inspect_responses_json_document` on a stream's pending text, kept up as the text
// grows, so that a stream of small reads costs what its bytes cost: no read looks again at the text
// before it. Past its leading white space (the buffer's own count), only a text that opens with "{"
// or "[" can parse, and strict JSON (no comments) can parse only when its brackets first balance,
// strings left out, with nothing but white space after them; text that comes later cannot make
// it parse. So the brackets are followed byte by byte as text arrives, and the text is read as
// JSON once, when they balance.
class DocumentWatch {
 public:
  // The verdict on `buffer`'s pending text now, which is the text of the last call and what was
  // pushed since, unless `restart` was called.
  DocumentVerdict look(sse::SseBuffer& buffer, const RectifierHooks& hooks) {
    if (settled_) return {};
    const std::string_view pending = buffer.pending();
    const std::size_t blank = buffer.blank_prefix();
    if (blank >= pending.size()) return {};
    if (!opened_) {
      if (pending[blank] != '{' && pending[blank] != '[') {
        settled_ = true;
        return {};
      }
      opened_ = true;
      seen_ = blank;
    }
    for (; seen_ < pending.size(); ++seen_) {
      const char c = pending[seen_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        // Read once: it parses now or never. The white space in front is left out, which
        // changes nothing but what the trim looks at.
        settled_ = true;
        if (!trim_unicode_whitespace_start(pending.substr(seen_ + 1)).empty()) return {};
        return inspect_responses_json_document(pending.substr(blank), hooks);
      }
    }
    return {};
  }

  // The pending text lost its front (a block was taken): it is judged anew from its new front.
  void restart() { *this = DocumentWatch(); }

 private:
  bool settled_ = false;  // not a document, whatever comes, until the text loses its front
  bool opened_ = false;   // the text opens with "{" or "[" after its white space
  std::size_t seen_ = 0;  // the bytes of the pending text the brackets were followed through
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

asio::awaitable<Result> validate_responses_stream_start(ProxyResponse response, const SuccessCheckSettings& settings) {
  const Timer& timer = *settings.timer;
  const RectifierHooks& hooks = *settings.hooks;
  const auto timeout = settings.streaming_first_byte_timeout;
  Primed primed{response.status(), response.headers(), {}, 0};
  StreamReader reader(co_await asio::this_coro::executor, std::move(response).bytes_stream());
  sse::SseBuffer buffer;
  DocumentWatch watch;
  while (true) {
    auto item = co_await reader.next(deadline_after(timer, timeout), timer);
    if (!item) {
      co_return std::unexpected(ProxyError::timeout(
          fmt::format("Responses stream produced no semantic output within {}s", timeout.count())));
    }
    if (!item->has_value()) {
      co_return std::unexpected(
          ProxyError::forward_failed(fmt::format("Failed while validating Responses stream start: {}", item->error())));
    }
    if (!item->value()) break;
    std::string& chunk = *item->value();
    buffer.push_bytes(chunk);
    primed.total += chunk.size();
    primed.chunks.push_back(std::move(chunk));
    DocumentVerdict document = watch.look(buffer, hooks);
    if (document.kind == DocumentVerdict::Kind::Failed) co_return std::unexpected(std::move(*document.error));
    if (document.kind == DocumentVerdict::Kind::Clean) co_return release(std::move(primed), std::move(reader));
    while (auto block = buffer.next_block()) {
      watch.restart();
      StartEventVerdict verdict = inspect_responses_start_event(*block, hooks);
      if (verdict.kind == StartEventVerdict::Kind::Failed) co_return std::unexpected(std::move(*verdict.error));
      if (verdict.kind == StartEventVerdict::Kind::Output) co_return release(std::move(primed), std::move(reader));
    }
    if (primed.total >= kStreamCheckByteCap) {
      logger()->warn("[Claude/Responses] semantic stream priming exceeded {} bytes; committing buffered stream",
                     kStreamCheckByteCap);
      co_return release(std::move(primed), std::move(reader));
    }
  }
  // The stream ended before a decision.
  std::string pending(buffer.pending());
  DocumentVerdict document = inspect_responses_json_document(pending, hooks);
  if (document.kind == DocumentVerdict::Kind::Clean) co_return ended(std::move(primed));
  if (document.kind == DocumentVerdict::Kind::Failed) co_return std::unexpected(std::move(*document.error));
  std::string_view last = trim_unicode_whitespace(pending);
  const auto no_output = [] {
    return ProxyError::forward_failed("Responses stream ended before producing output or a terminal event");
  };
  if (last.empty()) co_return std::unexpected(no_output());
  StartEventVerdict verdict = inspect_responses_start_event(last, hooks);
  if (verdict.kind == StartEventVerdict::Kind::Output) co_return ended(std::move(primed));
  if (verdict.kind == StartEventVerdict::Kind::Failed) co_return std::unexpected(std::move(*verdict.error));
  co_return std::unexpected(no_output());
}

asio::awaitable<Result> hold_opaque_state_stream(ProxyResponse response, const SuccessCheckSettings& settings,
                                                 const bj::value& request_body) {
  const Timer& timer = *settings.timer;
  const auto timeout = settings.streaming_first_byte_timeout;
  const auto hold = timeout.count() != 0 && timeout <= kOpaqueHoldLimit ? timeout : kOpaqueHoldLimit;
  const TimePoint deadline = timer.now() + hold;
  Primed primed{response.status(), response.headers(), {}, 0};
  StreamReader reader(co_await asio::this_coro::executor, std::move(response).bytes_stream());
  sse::SseBuffer buffer;
  while (true) {
    auto item = co_await reader.next(deadline, timer);
    if (!item) co_return release(std::move(primed), std::move(reader));
    if (!item->has_value()) {
      co_return std::unexpected(ProxyError::forward_failed(fmt::format("读取流式响应失败: {}", item->error())));
    }
    if (!item->value()) co_return ended(std::move(primed));
    std::string& chunk = *item->value();
    buffer.push_bytes(chunk);
    primed.total += chunk.size();
    primed.chunks.push_back(std::move(chunk));
    while (auto block = buffer.next_block()) {
      OpaqueStartVerdict verdict = opaque_state_stream_start(*block, &request_body, *settings.hooks);
      if (verdict.kind == OpaqueStartVerdict::Kind::Rejected) co_return std::unexpected(std::move(*verdict.error));
      if (verdict.kind == OpaqueStartVerdict::Kind::Clear) co_return release(std::move(primed), std::move(reader));
    }
    if (primed.total > kStreamCheckByteCap) co_return release(std::move(primed), std::move(reader));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> validate_success_response(
    ProxyResponse response, const SuccessCheckSettings& settings, std::optional<std::string_view> api_format,
    const boost::json::value* opaque_request_body, bool is_streaming, bool codex_to_anthropic) {
  auto prepared = co_await prepare_success_response_for_failover(std::move(response), settings, is_streaming);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  ProxyResponse answer = std::move(*prepared);
  const bool json = answer.is_json();
  if (codex_to_anthropic && !(is_streaming && !json)) {
    co_return co_await check_codex_anthropic_envelope(std::move(answer));
  }
  if (api_format == std::optional<std::string_view>("openai_responses")) {
    if (!is_streaming || json) co_return co_await validate_responses_success_response(std::move(answer), *settings.hooks);
    co_return co_await validate_responses_stream_start(std::move(answer), settings);
  }
  if (opaque_request_body != nullptr && !json) {
    co_return co_await hold_opaque_state_stream(std::move(answer), settings, *opaque_request_body);
  }
  co_return std::move(answer);
}

DocumentVerdict inspect_responses_json_document(std::string_view text, const RectifierHooks& hooks) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return {};
  if (!parse_json(trimmed)) return {};
  auto message = responses_error_envelope_message(trimmed);
  if (!message) return {DocumentVerdict::Kind::Clean, std::nullopt};
  if (auto rejection = responses_envelope_opaque_rejection(trimmed, hooks)) {
    return {DocumentVerdict::Kind::Failed, std::move(rejection)};
  }
  return {DocumentVerdict::Kind::Failed,
          ProxyError::transform(fmt::format("Responses upstream returned a 2xx failure: {}", *message))};
}

std::optional<std::string> responses_error_envelope_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const bj::value& v = *parsed;
  const auto status = string_member(v, "status");
  const bj::value* error = member(v, "error");
  const bool cancelled = status == std::optional<std::string_view>("cancelled");
  const bool failed = status == std::optional<std::string_view>("failed");
  if (!((error && !error->is_null()) || cancelled || failed)) return std::nullopt;
  const bj::value& e = error ? *error : v;
  std::string_view code = "error";
  if (auto t = string_member(e, "type")) {
    code = *t;
  } else if (auto c = string_member(e, "code")) {
    code = *c;
  } else if (status) {
    code = *status;
  }
  auto not_blank = [](std::optional<std::string_view> s) { return s && !trim_unicode_whitespace(*s).empty(); };
  std::string_view message = cancelled ? "response generation was cancelled" : "response generation failed";
  if (auto m = string_member(e, "message"); not_blank(m)) {
    message = *m;
  } else if (auto s = as_string(e); not_blank(s)) {
    message = *s;
  }
  return fmt::format("{}: {}", code, message);
}

std::optional<ProxyError> responses_envelope_opaque_rejection(std::string_view body, const RectifierHooks& hooks) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const bj::value* error = member(*parsed, "error");
  if (!error || error->is_null()) return std::nullopt;
  return hooks.in_stream_rejection(*error, nullptr);
}

std::optional<std::string> codex_anthropic_error_envelope_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const bj::value& v = *parsed;
  const bj::value* error = member(v, "error");
  if (!(string_member(v, "type") == std::optional<std::string_view>("error") || error)) return std::nullopt;
  const bj::value& e = error ? *error : v;
  std::string_view type = string_member(e, "type").value_or("error");
  std::string message;
  if (auto m = string_member(e, "message")) {
    message = *m;
  } else if (auto s = as_string(e)) {
    message = *s;
  } else {
    message = formats::json::value_to_compact_text(e);
  }
  return fmt::format("{}: {}", type, message);
}

StartEventVerdict inspect_responses_start_event(std::string_view block, const RectifierHooks& hooks) {
  using K = StartEventVerdict::Kind;
  EventBlock parsed = read_event_block(block);
  if (!parsed.data) return {K::Prelude, std::nullopt};
  const bj::value& data = *parsed.data;
  const bj::value* wrapped = member(data, "response");
  const bj::value& r = wrapped ? *wrapped : data;
  const auto status = string_member(r, "status");
  const bj::value* error = member(r, "error");
  if (status == std::optional<std::string_view>("cancelled") || status == std::optional<std::string_view>("failed") ||
      (error && !error->is_null())) {
    return {K::Failed, start_event_failure(error ? *error : r, status, "Responses upstream failed before output", hooks)};
  }
  auto type = event_type(parsed);
  if (!type || is_prelude_type(*type)) return {K::Prelude, std::nullopt};
  if (is_error_type(*type)) {
    return {K::Failed, start_event_failure(error ? *error : r, std::nullopt,
                                           "Responses upstream emitted an error before output", hooks)};
  }
  return {K::Output, std::nullopt};
}

OpaqueStartVerdict opaque_state_stream_start(std::string_view block, const boost::json::value* request_body,
                                             const RectifierHooks& hooks) {
  using K = OpaqueStartVerdict::Kind;
  EventBlock parsed = read_event_block(block);
  if (!parsed.data) return {K::Holding, std::nullopt};
  auto type = event_type(parsed);
  if (!type) return {K::Clear, std::nullopt};
  if (is_prelude_type(*type)) return {K::Holding, std::nullopt};
  if (!is_error_type(*type)) return {K::Clear, std::nullopt};
  const bj::value& data = *parsed.data;
  const bj::value* wrapped = member(data, "response");
  const bj::value& r = wrapped ? *wrapped : data;
  const bj::value* error = member(r, "error");
  if (auto rejection = hooks.in_stream_rejection(error ? *error : r, request_body)) {
    return {K::Rejected, std::move(rejection)};
  }
  return {K::Clear, std::nullopt};
}

}  // namespace vevodaz::proxy::forwarder
