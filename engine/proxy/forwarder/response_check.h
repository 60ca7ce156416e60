// The check of a successful upstream answer before any of it reaches the client: a 2xx answer can
// still be a failure (no body, a stream that ends before its first byte, an error wrapped in a 2xx
// JSON body, a Responses stream whose first events report a failure, an upstream that refused the
// opaque state we carried). A failed check is an ordinary failed attempt for the forwarding loop.
//
//   SuccessCheckSettings settings{.non_streaming_timeout = 60s, .streaming_first_byte_timeout = 30s};
//   auto checked = co_await validate_success_response(std::move(answer), settings, api_format,
//                                                     opaque_body, is_streaming, codex_to_anthropic);
//   if (!checked) return std::unexpected(std::move(checked).error());   // Timeout, ForwardFailed, ...
//   relay(std::move(*checked));                                          // every byte the upstream sent
//
// What is kept: every chunk read while checking is handed back, in order and unchanged, at the
// front of the returned answer, and the rest of the upstream stream follows; a whole body comes
// back as read, still in its content encoding (only an inspected copy is decoded). What is
// refused: nothing is relayed before the check decides. Buffering is bounded: stream checks
// release the stream once 262,144 bytes were read without a decision, the opaque-state hold after
// at most 10 seconds. When the check fails, the answer and its upstream connection are dropped.
//
// All waits are races between the upstream and a deadline on `settings.timer`; a read that loses
// against a deadline is not lost: it continues and its item is the first the relay receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::forwarder {

// Stream checks release the stream once this many bytes were read without a decision.
inline constexpr std::size_t kStreamCheckByteCap = 262'144;
// The longest the opaque-state hold keeps a stream back.
inline constexpr std::chrono::seconds kOpaqueHoldLimit{10};

// What the forwarder gives the check. Both durations are whole seconds and zero when the tool's
// automatic failover is off; a zero duration turns its wait off. The pointers must outlive every
// check that uses them.
struct SuccessCheckSettings {
  std::chrono::seconds non_streaming_timeout{0};
  std::chrono::seconds streaming_first_byte_timeout{0};
  const Timer* timer = &Timer::system();
  const RectifierHooks* hooks = &RectifierHooks::none();
};

struct DocumentVerdict {
  enum class Kind { Clean, NotJson, Failed };
  Kind kind = Kind::NotJson;
  std::optional<ProxyError> error;  // Failed
};

struct StartEventVerdict {
  enum class Kind { Output, Prelude, Failed };
  Kind kind = Kind::Prelude;
  std::optional<ProxyError> error;  // Failed
};

struct OpaqueStartVerdict {
  enum class Kind { Holding, Clear, Rejected };
  Kind kind = Kind::Holding;
  std::optional<ProxyError> error;  // Rejected
};

// Checks a 2xx answer (see the top of this file). `api_format` is the upstream wire format chosen
// for the request (only "openai_responses" matters); `opaque_request_body` is the outbound body when
// the attempt wants a streamed answer held back for an opaque-state rejection (it must outlive the
// call); `codex_to_anthropic` marks a Responses request translated to an Anthropic upstream.
// Results: the answer to relay, or Timeout / ForwardFailed / TransformError with their texts, an
// UpstreamError 400 of an opaque-state rejection, or the body reader's error unchanged.
boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> validate_success_response(
    ProxyResponse response, const SuccessCheckSettings& settings, std::optional<std::string_view> api_format,
    const boost::json::value* opaque_request_body, bool is_streaming, bool codex_to_anthropic);

// A Responses JSON document (whole or the pending text of a stream): NotJson unless, trimmed, it
// begins with "{" or "[" and parses; Clean without a failure envelope; Failed with the opaque-state
// rejection, else TransformError "Responses upstream returned a 2xx failure: {}".
DocumentVerdict inspect_responses_json_document(std::string_view text, const RectifierHooks& hooks);

// "{code}: {message}" of a Responses failure envelope (an "error" that is not null, or a "status"
// of "cancelled" or "failed"); none for other bodies and for text that is not JSON.
std::optional<std::string> responses_error_envelope_message(std::string_view body);

// The opaque-state rejection of a Responses body's non-null "error", if the hooks recognise one.
std::optional<ProxyError> responses_envelope_opaque_rejection(std::string_view body, const RectifierHooks& hooks);

// "{type}: {message}" of an Anthropic error envelope ("type" "error", or any "error" member);
// none for other bodies and for text that is not JSON.
std::optional<std::string> codex_anthropic_error_envelope_message(std::string_view body);

// One event block at the start of a Responses stream: Output (real output or a terminal event:
// stop looking), Prelude (keep reading) or Failed ("Responses upstream {code}: {message}", or the
// opaque-state rejection).
StartEventVerdict inspect_responses_start_event(std::string_view block, const RectifierHooks& hooks);

// One event block at the start of a stream held for an opaque-state rejection.
OpaqueStartVerdict opaque_state_stream_start(std::string_view block, const boost::json::value* request_body,
                                             const RectifierHooks& hooks);

}  // namespace vevodaz::proxy::forwarder
