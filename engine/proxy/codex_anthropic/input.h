// Codex's Responses "input" items as the "messages" of an Anthropic Messages request: user and
// assistant turns whose content is always a list of blocks, each call a tool_use block of its
// assistant turn and each output a tool_result block at the head of the following user turn,
// signed thinking replayed from the reasoning items that carry it, images and documents as
// native blocks.
//
//   json::array messages = convert_input_to_messages(std::move(input.get_array()), tools);
//   // up:   a reasoning item whose "encrypted_content" is our carrier -> the thinking block, byte for byte
//   // down: item["encrypted_content"] = *encode_anthropic_thinking_block(thinking_block);
//
// Signed-thinking carrier: "vevodaz-anthropic-thinking-v1:" and the block's compact JSON in
// URL-safe Base64 without padding, read strictly (engine/formats/text/base64.h). Only a thinking
// block with a non-empty "signature" or a redacted_thinking block with non-empty "data" is
// carried; anything else in a reasoning item (another provider's state, summaries) is not ours
// and is dropped.
//
// A historical function call whose arguments are not a JSON object (text that does not parse, a
// list, a number) is kept as context text in its assistant turn, with the output answering it,
// in the words the Chat translation uses for such calls (codex_chat/tool_history.h): Codex resends
// its history every turn, so refusing the call would fail every later turn too.
//
// Items are consumed: texts, inputs and outputs move into the blocks. Nothing here fails. Logs
// one warning per incomplete call dropped and one with the count of calls kept as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/codex_chat/tool_context.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {

// The marker in front of a carried thinking block.
inline constexpr std::string_view kThinkingCarrierPrefix = "vevodaz-anthropic-thinking-v1:";

// The Anthropic messages of `items` (consumed), in order; an empty list gives an empty list. The
// list may begin with an assistant turn, and a tool_result may answer no tool_use: the caller
// repairs both. Upstream tool names come from `tools`.
boost::json::array convert_input_to_messages(boost::json::array items, const codex::CodexToolContext& tools);

// Appends `block` to the last message when that is a `role` message with list content, else
// appends {"role": role, "content": [block]}.
void push_block(boost::json::array& messages, std::string_view role, boost::json::value block);

// The carrier of a signed thinking block (members in their order as stored); none for any other
// block.
std::optional<std::string> encode_anthropic_thinking_block(const boost::json::value& block);

// The block a carrier holds: none without the prefix, for Base64 that is not strictly URL-safe
// and unpadded, for bytes that are not one JSON value (strict reader), or for a value that is not
// a signed thinking block.
std::optional<boost::json::value> decode_anthropic_thinking_block(std::string_view carrier);

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
