// Carries an OpenAI Responses reasoning item through an Anthropic client's conversation: the item
// rides in the "signature" of a thinking block, and comes back out when the client sends that
// block again in its history.
//
//   auto block = reasoning_bridge::anthropic_block_from_openai_reasoning_item(item);
//       // {"type":"thinking","thinking":"<summary>","signature":"vevodaz-openai-reasoning-v1:eyJ0..."}
//   auto back = reasoning_bridge::openai_reasoning_item_from_anthropic_block(*block);
//       // {"type":"reasoning","id":..,"summary":..,"encrypted_content":..}
//
// The signature is the prefix "vevodaz-openai-reasoning-v1:" and the URL-safe, unpadded Base64 of
// the compact JSON of the sanitised item (only "type", "id", "summary" and "encrypted_content", in
// that order). Decoding is strict: any other prefix (a genuine Anthropic signature), padding, the
// standard alphabet's "+" or "/", stray bits, bad JSON or a type other than "reasoning" gives
// nothing, silently. Pure functions; nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::reasoning_bridge {

inline constexpr std::string_view kSignaturePrefix = "vevodaz-openai-reasoning-v1:";

// The "text" of every "summary" entry typed "summary_text" or "reasoning_text", in order, joined
// with nothing between them; "" when "summary" is missing or not an array.
std::string reasoning_summary_text(const boost::json::value& item);

// A new object with those of "type", "id", "summary", "encrypted_content" the item has, in that
// order, values copied whatever their type. A non-object gives {}.
boost::json::object sanitize_reasoning_item(const boost::json::value& item);

// The signature text of the sanitised item; none unless "type" is "reasoning".
std::optional<std::string> encode_openai_reasoning_item(const boost::json::value& item);

// The sanitised reasoning item a signature carries, or none (see the header comment).
std::optional<boost::json::object> decode_openai_reasoning_item(std::string_view signature);

// The thinking block for a reasoning output item: with a non-empty "encrypted_content",
// {"type":"thinking","thinking":summary,"signature":...} (an empty summary included); else, with a
// non-empty summary, {"type":"thinking","thinking":summary}; else none. None for other types.
std::optional<boost::json::object> anthropic_block_from_openai_reasoning_item(const boost::json::value& item);

// The reasoning item a "thinking" block's "signature" or a "redacted_thinking" block's "data"
// carries; none for anything else.
std::optional<boost::json::object> openai_reasoning_item_from_anthropic_block(const boost::json::value& block);

}  // namespace vevodaz::proxy::providers::reasoning_bridge
