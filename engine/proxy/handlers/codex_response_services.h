// CodexResponseServices: what the Responses handler borrows, on the answer side, from the Codex
// translation modules: the request's tool context and namespace map, the xAI rewrites of a whole
// answer, the four rewrites of a native Responses event stream, the Chat history recording, and
// the conversions of Chat Completions and Anthropic answers into Responses answers.
//
//   std::shared_ptr<const CodexResponseServices> services = CodexResponseServices::installed();
//   CodexToolContext tools = services->build_codex_tool_context_from_request(body);
//   auto converted = services->create_responses_sse_stream_from_chat_with_context(std::move(upstream), tools);
//   if (!converted) co_return std::unexpected(std::move(converted.error()));   // nothing sent yet
//
// The tool context and the Chat history recording (codex_chat/history.h, into the
// state's `codex_chat_history`) are the built ones. The rest of the base class is the interim
// form, in use until the translation modules override it:
// - namespace map empty; `restore_value` and the integer normalisation change nothing;
// - the native stream rewrites hand the stream back unchanged;
// - the Chat and Anthropic conversions refuse with TransformError "openai_chat response
//   conversion is not available" / "anthropic response conversion is not available" (HTTP 422).
//   The stream conversions refuse up front, before the answer has started, so a client never
//   receives half an answer from a conversion that does not exist.
//
// Start-up installs the services (providers::install_forwarder_seams); the handler reads the
// installed services once per request, and tests hand the handler their own. Implementations
// hold no per-request state: one instance serves every request at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

using providers::codex::CodexToolContext;
using providers::codex::NamespaceRestoreMap;

// A stream of Responses event bytes, or the refusal of a conversion that could not start.
using ConvertedStream = std::expected<std::shared_ptr<BodyStream>, ProxyError>;

class CodexResponseServices {
 public:
  virtual ~CodexResponseServices() = default;

  // --- The request ---
  // The tool context of a Responses request body. Never fails.
  virtual CodexToolContext build_codex_tool_context_from_request(const boost::json::value& body) const;
  // Flattened tool name -> (namespace, child name) for the request's namespace tools; empty when
  // it has none. Never fails.
  virtual NamespaceRestoreMap namespace_restore_map(const boost::json::value& body) const;

  // --- Whole answers of xAI-style upstreams ---
  // Puts back the child names and "namespace" of the items named by `map`; true when anything
  // changed.
  virtual bool restore_value(boost::json::value& value, const NamespaceRestoreMap& map) const;
  // Whole-number floats (3.0) inside function-call arguments become integers (3).
  virtual void normalize_xai_function_call_integer_arguments_value(boost::json::value& value) const;

  // --- Native Responses event streams (each takes the stream over and returns the rewritten one) ---
  // A compaction turn's output as one compaction item carrying the summary.
  virtual std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> stream) const;
  // GitHub Copilot: item ids kept stable across the events of one item.
  virtual std::shared_ptr<BodyStream> create_stable_item_id_stream(std::shared_ptr<BodyStream> stream) const;
  // Function-call events with empty arguments held back until the arguments are known.
  virtual std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> stream) const;
  // xAI-style upstreams: namespaced names restored and argument numbers normalised, block by block.
  virtual std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                                             NamespaceRestoreMap map) const;

  // --- Chat history (function calls of Chat-upstream answers, replayed into later requests) ---
  // `session` is the client's own session id (none when the client gave none): answers recorded
  // under one are replayed only into requests of the same one.
  // Records the call items of a finished Responses object in the state's Chat history. Never
  // fails; an answer without an id or calls records nothing. `state`, `session` and `response`
  // must stay valid until the await completes.
  virtual boost::asio::awaitable<void> record_response(const ProxyState& state,
                                                       const std::optional<std::string>& session,
                                                       const boost::json::value& response) const;
  // Passes every chunk through unchanged and records each call item as its
  // "response.output_item.done" event passes, and the completed response's, before the chunk
  // that finishes the event is handed on. The returned stream keeps the state's history alive.
  virtual std::shared_ptr<BodyStream> record_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                                  std::optional<std::string> session,
                                                                  const ProxyState& state) const;

  // --- Chat Completions answers ---
  // A whole Chat Completions answer (taken over) as a Responses object.
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> chat_completion_to_response_with_context(
      boost::json::value chat, const CodexToolContext& tools) const;
  // The upstream Chat Completions stream as a Responses event stream.
  [[nodiscard]] virtual ConvertedStream create_responses_sse_stream_from_chat_with_context(
      std::shared_ptr<BodyStream> stream, CodexToolContext tools) const;

  // --- Anthropic Messages answers ---
  // A whole Anthropic message as a Responses object (an Anthropic error envelope is an error).
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> anthropic_response_to_responses_with_context(
      const boost::json::value& message, const CodexToolContext& tools) const;
  // The text of an Anthropic event stream folded into one Anthropic message (an error event is an
  // error).
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> anthropic_sse_to_message_value(
      std::string_view text) const;
  // The upstream Anthropic stream as a Responses event stream.
  [[nodiscard]] virtual ConvertedStream create_responses_sse_stream_from_anthropic_with_context(
      std::shared_ptr<BodyStream> stream, CodexToolContext tools) const;
  // The Responses event chunks, in order, that streaming `message` would have produced.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, ProxyError> responses_sse_events_from_anthropic_message(
      const boost::json::value& message, const CodexToolContext& tools) const;

  // What start-up installed; a shared interim instance until then. Never null.
  static std::shared_ptr<const CodexResponseServices> installed();
  // Replaces the process-wide services (start-up); null puts the interim form back. Requests
  // already running keep the services they read.
  static void install(std::shared_ptr<const CodexResponseServices> services);
};

// The refusals of the interim conversions.
ProxyError codex_chat_conversion_unavailable();
ProxyError codex_anthropic_conversion_unavailable();

}  // namespace vevodaz::proxy::handlers
