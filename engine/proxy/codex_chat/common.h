// The small JSON helpers both directions of the Codex-to-Chat-Completions translation share: the
// call id of a Responses item, reasoning text read out of Chat messages, stream deltas and
// Responses reasoning items and written back onto them, Responses function-call items, a tool
// call's provider extra data, and the Gemini thought-signature rule with its placeholder.
//
//   if (auto text = codex_chat_common::extract_reasoning_field_text(delta)) reasoning += *text;
//   auto id = codex_chat_common::response_item_call_id(item);          // "call_1", trimmed
//   codex_chat_common::fill_gemini_thought_signature_fallback(chat);    // the count filled
//
// Providers disagree on where reasoning goes: "reasoning_content" (DeepSeek and most relays),
// "reasoning" as a string or an object (OpenRouter, some gateways), "reasoning_details" as parts
// (OpenRouter's structured form). The first rule that yields text wins. Pure functions; the texts
// returned are copies, never trimmed unless a rule says so. None of them fails: a missing member
// or one of another type counts as absent, and a function that writes into an object does
// nothing when its target is not one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex_chat_common {

// The thought signature Gemini documents for a function call whose real signature is lost: the
// API then skips signature validation for that call instead of refusing the request. Gemini 3
// models refuse any other made-up value.
inline constexpr std::string_view kGeminiSkipThoughtSignature = "skip_thought_signature_validator";

// The call id of a Responses call or output item: "call_id" when the item has that member,
// otherwise "id"; the chosen member must be a string, and is trimmed of Unicode white space. A
// blank result is none, and a present "call_id" that is blank or not a string gives none without
// looking at "id".
std::optional<std::string> response_item_call_id(const boost::json::value& item);

// Adds trimmed reasoning `text` to a Chat assistant message: after "\n\n" when its
// "reasoning_content" is a non-empty string, else as its "reasoning_content" (replacing an empty
// string or another type in place; appended last when new). Blank text writes nothing: false.
bool append_reasoning_content(boost::json::object& message, std::string_view text);

// Sets the item's "reasoning_content" to the trimmed text, replacing any value. False, and
// nothing written, for absent or blank text or an item that is not an object.
bool attach_optional_reasoning_content_field(boost::json::value& item, std::optional<std::string_view> reasoning);

// {"id", "type":"function_call", "status", "call_id", "name", "arguments"} in that order, values
// verbatim, then "reasoning_content" as `attach_optional_reasoning_content_field` adds it.
boost::json::object response_function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                                                 std::string_view name, std::string_view arguments,
                                                 std::optional<std::string_view> reasoning);

// `response_function_call_item`, then a last member "namespace" when the namespace is present
// and not empty (verbatim, not trimmed).
boost::json::object response_function_call_item_with_namespace(std::string_view id, std::string_view status,
                                                               std::string_view call_id, std::string_view name,
                                                               std::optional<std::string_view> namespace_name,
                                                               std::string_view arguments,
                                                               std::optional<std::string_view> reasoning);

// Copies the source's "extra_content" onto the target (a deep copy; an existing member keeps its
// place) when that is an object with at least one member and the target is an object: true.
// Anything else copies nothing: false.
bool copy_tool_call_extra_content(boost::json::value& target, const boost::json::value& source);

// The reasoning text of a Chat message or stream delta:
// 1. "reasoning_content" when a non-empty string;
// 2. "reasoning" when a non-empty string;
// 3. "reasoning"."content", else ."text", else ."summary", the first that is a non-empty string;
// 4. "reasoning_details": an object gives its part text; an array the part texts of its elements
//    (none or empty ones dropped) joined with "\n\n"; a non-empty string itself;
// otherwise none.
std::optional<std::string> extract_reasoning_field_text(const boost::json::value& message);

// The text of one reasoning detail part: "text", else "content", else "summary" when a non-empty
// string; otherwise the part texts of its "parts" array (to any depth) joined with "\n\n"; none
// when that is empty.
std::optional<std::string> extract_reasoning_detail_part_text(const boost::json::value& part);

// The summary text of a Responses "reasoning" item:
// 1. "reasoning_content", else "content", else "text", the first that is a non-empty string;
// 2. "summary" when a non-empty string;
// 3. "summary" as an array: of each element its "text" when a string, else its "content" when a
//    string, else the element when a string; empty ones skipped (an empty "text" does not fall
//    through to "content"); joined with "\n\n";
// otherwise (or when nothing was taken) none.
std::optional<std::string> extract_reasoning_summary_text(const boost::json::value& item);

// Whether a Gemini model checks thought signatures on replayed function calls: the name's part
// after its last "/", ASCII-lower-cased, starts with "gemini-" followed by a decimal number (at
// most 4294967295) of 3 or more. "gemini-3-pro-preview", "google/Gemini-3.1-flash" yes;
// "gemini-2.5-pro", "gemini-pro", "my-gemini-3", "models/" no.
bool requires_gemini_thought_signature(std::string_view model);

// For a Chat request to such a model: the first tool call of each assistant message after the
// last "user" message (of all messages when there is none) that lacks a non-empty
// "extra_content"."google"."thought_signature" gets `kGeminiSkipThoughtSignature` there
// ("extra_content" and "google" made objects when missing or of another type; their other
// members kept). Earlier turns and later calls of a message are left alone: Gemini checks only
// the current turn's first call of each step. The number of calls filled; 0 for any other body.
std::size_t fill_gemini_thought_signature_fallback(boost::json::value& body);

}  // namespace vevodaz::proxy::providers::codex_chat_common
