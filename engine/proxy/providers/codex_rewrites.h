// In-place edits of a Codex request body that the forwarder makes, each under its own condition,
// before a Codex request goes upstream: the provider's upstream model, the hosted web-search tool
// out, the fields only the official backend understands out, and a prompt cache key for Chat
// Completions upstreams that honour one.
//
//   if (auto model = codex::apply_codex_upstream_model(provider, body)) log(*model);
//   codex::strip_codex_openai_only_request_fields(body);          // third-party Responses upstream
//   codex::inject_codex_chat_prompt_cache_key(provider, chat_body, client_key, session_id);
//
// None fails: a body that is not a JSON object is left alone and reported unchanged. Pure apart
// from the body they are handed.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "engine/core/provider.h"

namespace vevodaz::proxy::providers::codex {

// A request naming (trimmed) a model of settings "modelCatalog" -> "models" keeps it; any other
// gets the provider's upstream model (codex_provider_upstream_model), added or replacing. Returns
// the model the request now names; none (body unchanged) when the provider names none.
std::optional<std::string> apply_codex_upstream_model(const Provider& provider, boost::json::value& body);
// The same, only for providers whose upstream speaks Chat Completions; otherwise none, untouched.
std::optional<std::string> apply_codex_chat_upstream_model(const Provider& provider, boost::json::value& body);

// Removes "tools" entries of type "web_search" (and "tools" when that empties it), and
// "tool_choice" when it names web_search or when "tools" went. True when anything went.
bool strip_codex_hosted_web_search(boost::json::value& body);

// Removes what only the official backend reads: "output.encrypted_content" from "include",
// "reasoning_summary_delivery" from "stream_options", "access_programs", "configuration_update"
// input items, each input item's "internal_chat_message_metadata_passthrough", the
// "encrypted_content" of message and tool-call items (reasoning items keep theirs) and a
// function call's "encrypted_function_args". A container left empty by a removal goes too.
// True when anything went.
bool strip_codex_openai_only_request_fields(boost::json::value& body);

// Writes "prompt_cache_key" (the preferred key trimmed, else the fallback trimmed; blank keys do
// not count) into a Chat Completions body when meta "promptCacheRouting" is "enabled", or, unless
// it is "disabled", when the provider's base URL is on the OpenAI API host or on the Kimi API host
// under "/coding". True when a key was written.
bool inject_codex_chat_prompt_cache_key(const Provider& provider, boost::json::value& body,
                                        const std::optional<std::string>& preferred_key,
                                        const std::optional<std::string>& fallback_key);

}  // namespace vevodaz::proxy::providers::codex
