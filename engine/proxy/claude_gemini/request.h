// Anthropic Messages requests as Gemini generateContent request bodies, with the earlier Gemini
// turns of the conversation put back from the shadow store (claude_gemini/shadow.h); and the way back,
// a whole generateContent answer as an Anthropic message whose turn is recorded in that store
// (bottom of this file; the streamed answer is claude_gemini/stream.h's).
//
//   auto body = transform_gemini::anthropic_to_gemini_with_shadow(std::move(anthropic), &store,
//                                                                 provider.id, client_session);
//   // {"systemInstruction":{...},"contents":[...],"generationConfig":{...},"tools":[...],...}
//
// The model and the choice of a streamed answer travel in the URL the forwarder builds; the body
// carries the system instruction, the contents, the generation settings (with the thinking
// configuration the model's family takes), the function declarations (claude_gemini/schema.h) and the
// function-calling mode. The top-k setting, "stream", "metadata" and cache hints are dropped.
//
// What an Anthropic history loses and Gemini needs again comes from the session's recorded turns:
// an assistant message that corresponds to a recorded turn is sent as the parts Gemini itself sent
// (thought signatures and call ids included), function responses get the names of their calls by
// call id, and replayed function calls keep their signatures. Synthetic call ids
// ("gemini_synth_...", made up for calls Gemini sent without one) never reach Gemini, though a
// function response that names one still finds its function. For Gemini 3 and later models, the
// first function call of each model turn of the current exchange that has no signature gets
// Gemini's documented skip value.
//
// Errors are TransformError ("格式转换错误: {message}") with the messages listed per function;
// nothing partial is returned. The functions are pure apart from the store read and one debug
// record, and safe to call from any number of requests at once. The request is taken over: its
// texts, arguments, schemas and tool results move into the Gemini body; a tool result's content
// is copied only when it holds inline images to take out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/claude_gemini/shadow.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_gemini {

// The prefix of the call ids the answer converters make up for calls that came without one.
inline constexpr std::string_view kSyntheticCallIdPrefix = "gemini_synth_";

// Call id -> tool name, and call id -> thought signature.
using ToolNameMap = std::unordered_map<std::string, std::string>;
using SignatureMap = std::unordered_map<std::string, std::string>;

// True for a call id that may be sent to Gemini: not empty and not synthetic.
bool is_real_call_id(std::string_view id);

// A media part taken out of a tool result (a Chat image part) as {"inlineData": {"mimeType",
// "data"}}: its "image_url"."url" must begin with "data:" and hold ";base64" in the header before
// its first comma (both in any ASCII case) and data after that comma; the media type is the
// header up to its first ";", as written. None otherwise (the item is then dropped).
std::optional<boost::json::object> media_item_to_inline_data(const boost::json::value& item);

// The parts of one Anthropic message's content (absent: `content` null pointer). The content is
// consumed: its texts and arguments move into the parts. `role` is the message's role text
// ("user" when it has none); tool_use blocks extend `names`; a call whose id is in `signatures`
// carries that signature. `gemini3`: tool-result images go inside the function response.
// Errors: "Anthropic message content must be a string or array", "Gemini image block missing
// source", "Gemini Native only supports base64 image sources, got `{type}`", the same two for
// documents, "tool_use blocks are only valid in assistant messages", "Unable to resolve Gemini
// functionResponse.name for tool_use_id `{id}`".
[[nodiscard]] std::expected<boost::json::array, ProxyError> convert_message_content_to_parts(
    boost::json::value* content, std::string_view role, ToolNameMap& names, const SignatureMap& signatures,
    bool gemini3);

// The "response" of a function response, always {"content": ...}: "" without content; a text as
// it is; the "text" texts of an array's text blocks joined with "\n" (the whole array when it
// has none); any other value as it is. Consumes `content`.
boost::json::object normalize_tool_result_response(boost::json::value* content);

// Appends the texts of one system value to `out`: a non-empty text; of an array, each element's
// non-empty "text" text, in order. Error for any other value (null included): "Anthropic system
// must be a string or an array".
[[nodiscard]] std::expected<void, ProxyError> collect_system_texts(const boost::json::value& system,
                                                                   std::vector<std::string>& out);

// A copy of a recorded turn's parts (its content's "parts", or the content itself when that is
// an array), each function call's "id" removed unless it is a real call id; none otherwise.
std::optional<boost::json::array> shadow_parts(const boost::json::value& content);
// names[id] = name for every function call part with a non-empty text "id" and "name".
void merge_tool_names_from_parts(const boost::json::array& parts, ToolNameMap& names);
// The turn's call records (synthetic ids included), then its recorded parts, into `names`.
void merge_tool_names_from_shadow(const GeminiAssistantTurn& turn, ToolNameMap& names);
// signatures[id] = signature for every record that has both.
void merge_thought_signatures_from_shadow(const std::vector<GeminiToolCallMeta>& calls, SignatureMap& signatures);

// The "contents" of the request from its "messages" (consumed), with the session's recorded
// turns (oldest first) and the Gemini 3 flag. Consecutive user messages carrying tool results
// are merged, function responses go in a content ahead of the rest of their message, leading
// system messages are skipped (they belong to the system instruction) and later ones become
// user contents, held back while the last content is a function-call turn. The first error of a
// content conversion or a system message is returned.
[[nodiscard]] std::expected<boost::json::array, ProxyError> convert_messages_to_contents(
    boost::json::array messages, const std::vector<SharedGeminiTurn>& turns, bool gemini3);

// The Gemini request body for the Anthropic request `body` (taken over). The session's turns are
// read from `store` only when the store, the provider id and the session id are all given; a
// miss replays nothing. Errors: "Anthropic system must be a string or an array", "Unsupported
// Gemini tool_choice type: {type}", "Unsupported Gemini tool_choice string: {text}", and those
// of the contents. An effort, thinking type or model outside the thinking tables only leaves
// "thinkingConfig" out.
[[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_to_gemini_with_shadow(
    boost::json::value body, GeminiShadowStore* store, std::optional<std::string_view> provider_id,
    std::optional<std::string_view> session_id);

// The Gemini thinking configuration the request asks for on `model` ({"thinkingLevel": ...} or
// {"thinkingBudget": ...}), or none when the model has no thinking profile or the request names
// no effort the tables know.
std::optional<boost::json::object> gemini_thinking_config(std::string_view model, const boost::json::object& request);

// ---- The way back: a whole generateContent answer as one Anthropic message.

// A new synthetic call id: the prefix and a random version-4 UUID as 32 lower-case hex digits.
std::string new_synthetic_call_id();

// Repairs, in place, the "args" of each function call part whose tool has a hint with declared
// properties: a "name" argument becomes "skill" where the tool declares "skill" and the call has
// none; arguments nested under an undeclared "parameters" object are lifted to the top (a
// one-element array becomes its element); and the single undeclared key is moved to the first
// missing required name. Empty or non-object "args" and calls without a hint stay as they are;
// without hints nothing changes. Logs each repair at information level.
void rectify_tool_call_parts(boost::json::array& parts, const transform::ToolSchemaHints* hints);

// The Anthropic usage of a Gemini "usageMetadata" (none: null pointer): "input_tokens" prompt
// less cached, "output_tokens" total less prompt, each floored at 0, then
// "cache_read_input_tokens" only when the cached count is above 0. A count that is missing,
// negative or not an integer counts as 0.
boost::json::object build_anthropic_usage(const boost::json::value* usage_metadata);

// The Anthropic message ("id", "type", "role", "content", "model", "stop_reason",
// "stop_sequence", "usage") of one whole generateContent answer. Only the first candidate is
// read; thought parts never reach the message; every function call gets an id (a synthetic one
// when Gemini sent none) and its arguments are repaired against `hints`. A blocked prompt answers
// one refusal text block. When `store`, `provider_id` and `session_id` are all given, the
// candidate's content (its parts as processed, thought signatures kept) is recorded as the
// session's newest turn, so the next request can send it back to Gemini unchanged.
// Error: "No candidates in Gemini response" (nothing is recorded then).
[[nodiscard]] std::expected<boost::json::value, ProxyError> gemini_to_anthropic_with_shadow_and_hints(
    const boost::json::value& body, GeminiShadowStore* store, std::optional<std::string_view> provider_id,
    std::optional<std::string_view> session_id, const transform::ToolSchemaHints* hints);

}  // namespace vevodaz::proxy::providers::transform_gemini
