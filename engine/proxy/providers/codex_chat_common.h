// Reasoning text as Chat Completions upstreams carry it, read the one way every converter and
// aggregator of Chat answers reads it.
//
//   if (auto text = codex_chat_common::extract_reasoning_field_text(delta)) reasoning += *text;
//
// Providers disagree on where reasoning goes: "reasoning_content" (DeepSeek and most relays),
// "reasoning" as a string or an object (OpenRouter, some gateways), "reasoning_details" as parts
// (OpenRouter's structured form). The first rule that yields text wins. Pure functions; the texts
// returned are copies, never trimmed.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex_chat_common {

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

}  // namespace vevodaz::proxy::providers::codex_chat_common
