// How a Chat Completions upstream takes reasoning controls: the provider's own
// `CodexChatReasoningConfig` completed with defaults, or one inferred from the provider's name,
// base URL and model through a fixed table of vendor families.
//
//   auto config = codex::resolve_codex_chat_reasoning_config(provider, responses_body);
//   if (config && config->supports_effort.value_or(false)) ...   // send an effort under config->effort_param
//   auto guessed = codex::infer_chat_reasoning_config("DeepSeek", "https://api.deepseek.com", "deepseek-chat");
//
// Pure functions; neither fails. An inferred record never carries reasoning levels; a resolved
// "zen" record takes them from the provider's model catalogue.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/provider.h"

namespace vevodaz::proxy::providers::codex {

// The record of the first vendor rule the provider text (name + " " + base URL, ASCII-lower-cased)
// or, after the provider rules, the full text (with + " " + model) matches: OpenRouter,
// SiliconFlow, ModelScope, OpenCode, the Mistral API; then DeepSeek, StepFun, Kimi/Moonshot,
// GLM/Zhipu, Qwen/DashScope/Bailian, MiniMax, MiMo. None when nothing matches. Any text may be empty.
std::optional<CodexChatReasoningConfig> infer_chat_reasoning_config(std::string_view provider_name,
                                                                    std::string_view base_url,
                                                                    std::string_view model);

// The record for one Codex request to a Chat upstream: the provider's meta "codexChatReasoning"
// (with supportsEffort true: supportsThinking defaults to true and a missing, blank or "none"
// effortParam becomes "reasoning_effort"), else the inferred one (request "model", else the
// provider's upstream model; settings "base_url"/"baseURL", else the config's active base URL).
// A "zen" record gets `supported_effort_levels` from settings "modelCatalog" -> "models" for the
// request's model (compared ignoring ASCII case). `request` is the Responses body as the client sent it.
std::optional<CodexChatReasoningConfig> resolve_codex_chat_reasoning_config(const Provider& provider,
                                                                            const boost::json::value& request);

}  // namespace vevodaz::proxy::providers::codex
