// TokenUsage: the token accounting of one upstream response, read from any of the four wire
// formats the proxy speaks, whole or streamed, and the request id its log row is stored under.
//
//   auto usage = TokenUsage::from_claude_response(body);            // nullopt: no usable counts
//   auto streamed = TokenUsage::from_codex_stream_events_auto(events);
//   std::string id = TokenUsage::dedup_request_id(*usage, UsageContext{"codex", provider_id});
//
// Everything here is pure over parsed JSON: no I/O, no errors, no shared state (only the random
// source of a fresh UUID and debug diagnostics). Reading rules: a count is a JSON number that is a
// non-negative integer (floats, negatives, strings, null and booleans are missing), of which the
// low 32 bits are kept; Gemini counts also accept decimal digits in a string. A key looked up in a
// non-object is missing; a key whose value is null is present. The model is any JSON string (an
// empty one stays empty); an id is a non-empty JSON string.
//
// Cache accounting differs by format: Claude's input excludes cache reads and writes; OpenAI's
// "prompt_tokens", Codex's "input_tokens" and Gemini's "promptTokenCount" include cached tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::usage {

// The tool kind's text name and the provider id that key a non-Claude request id.
struct UsageContext {
  std::string_view app_type;
  std::string_view provider_id;
};

struct TokenUsage {
  std::optional<std::string> model;
  std::optional<std::string> message_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t cache_creation_1h_tokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

  using Events = std::span<const boost::json::value>;

  // Whole bodies.
  static std::optional<TokenUsage> from_claude_response(const boost::json::value& body);
  // Chat Completions, also inside an envelope whose "data" holds the completion object.
  static std::optional<TokenUsage> from_openai_response(const boost::json::value& body);
  // A Responses body, or the "response" object of a completed event.
  static std::optional<TokenUsage> from_codex_response(const boost::json::value& body);
  // A Codex-route body: usage with "prompt_tokens" is read as Chat Completions, with
  // "input_tokens" as Responses ("prompt_tokens" wins when both are there).
  static std::optional<TokenUsage> from_codex_response_auto(const boost::json::value& body);
  static std::optional<TokenUsage> from_gemini_response(const boost::json::value& body);

  // Streams: the parsed data payloads in arrival order.
  static std::optional<TokenUsage> from_claude_stream_events(Events events);
  // An Anthropic stream the proxy produced by converting another format: the last message_delta
  // that carries an input count overrides input, cache read and output.
  static std::optional<TokenUsage> from_converted_claude_stream_events(Events events);
  static std::optional<TokenUsage> from_openai_stream_events(Events events);
  static std::optional<TokenUsage> from_codex_stream_events_auto(Events events);
  static std::optional<TokenUsage> from_gemini_stream_chunks(Events events);

  // The request-log key: a fresh random UUID v4 without a message id; "session:<id>" without a
  // context; "session:<app>:<provider>:<id>" with one.
  static std::string dedup_request_id(const TokenUsage& usage, std::optional<UsageContext> context);
};

// The shared reading rules, exposed for the parsers' callers and tests.
std::optional<std::string> response_id(const boost::json::value& body);
// A non-negative JSON integer, or a string of decimal digits (trimmed, one optional leading "+",
// at most 2^64-1).
std::optional<std::uint64_t> gemini_token_count(const boost::json::value* value);
// The first non-zero of "cache_read_input_tokens", "/input_tokens_details/cached_tokens",
// "/prompt_tokens_details/cached_tokens", else "prompt_cache_hit_tokens", else 0.
std::uint32_t openai_cache_read_tokens(const boost::json::value& usage);
// The first present of "cache_creation_input_tokens", "/input_tokens_details/cache_write_tokens",
// "/prompt_tokens_details/cache_write_tokens" decides (0 when it is not a count).
std::uint32_t openai_cache_write_tokens(const boost::json::value& usage);
// "/cache_creation/ephemeral_1h_input_tokens", else 0.
std::uint32_t claude_cache_creation_1h_tokens(const boost::json::value& usage);

}  // namespace vevodaz::proxy::usage
