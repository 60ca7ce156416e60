// The thinking optimizer: rewrites the thinking settings of an Anthropic Messages body bound for an
// Amazon Bedrock provider, and answers which Claude models think adaptively, which do so unless a
// request says otherwise, and which cannot have thinking turned off. The request translations ask
// the same predicates, so there is one answer per model in the whole proxy.
//
//   adaptive_thinking_is_default("claude-opus-5[1m]");              // true
//   uses_adaptive_thinking("us.anthropic.claude-opus-4.6-v1");      // true: "opus-4-6"
//   thinking_cannot_be_disabled("claude_mythos_5");                 // true
//   optimize(body, config);   // adaptive + max effort + 1M beta, or legacy thinking + interleaved beta
//
// Each predicate tests family names as substrings of `normalize_model_name`; the empty name is in
// no family. Every function here is pure apart from `optimize`'s one log line, and never fails:
// values of unexpected shape are left as they are.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::database {
struct OptimizerConfig;
}

namespace vevodaz::proxy::thinking_optimizer {

inline constexpr std::string_view kContext1mBeta = "context-1m-2025-08-07";
inline constexpr std::string_view kInterleavedThinkingBeta = "interleaved-thinking-2025-05-14";

// Trimmed of Unicode white space, ASCII lower-cased, every "." and "_" replaced by "-", so that
// "Claude-Opus-4.6" and "claude_opus_4_6" both name the family "opus-4-6".
std::string normalize_model_name(std::string_view model);

// "fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5", "opus-4-8", "opus-4-7",
// "opus-4-6" or "sonnet-4-6".
bool uses_adaptive_thinking(std::string_view model);

// "fable-5", "mythos-5", "mythos-preview", "opus-5" or "sonnet-5".
bool adaptive_thinking_is_default(std::string_view model);

// "fable-5" or "mythos-5".
bool thinking_cannot_be_disabled(std::string_view model);

// Adds `beta` to the body's "anthropic_beta" array unless an element already equals it; an
// "anthropic_beta" that is not an array (missing, null, a string, ...) becomes [beta]. A body that
// is not an object is left alone.
void append_beta(boost::json::value& body, std::string_view beta);

// Rewrites "thinking" (and for adaptive models "output_config") of an Anthropic Messages body in
// place when `config.thinking_optimizer` holds and "model" is a string: Haiku models are skipped;
// adaptive-family models get {"type":"adaptive"}, effort "max" and the 1M-context beta; every other
// model gets enabled thinking with a budget of "max_tokens" − 1 (16383 without a usable
// "max_tokens"), never lowering a larger budget, and the interleaved-thinking beta. Whether the
// provider is a Bedrock one and the master switch are the caller's questions.
void optimize(boost::json::value& body, const database::OptimizerConfig& config);

}  // namespace vevodaz::proxy::thinking_optimizer
