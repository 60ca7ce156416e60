// Which Claude models think adaptively, which do so unless a request says otherwise, and which
// cannot have thinking turned off. The thinking optimiser owns these questions; this is the plain
// form the request translations use until it is built.
//
//   adaptive_thinking_is_default("claude-opus-5[1m]");   // true
//   uses_adaptive_thinking("Claude-Opus-4.6");            // true: "claude-opus-4-6"
//   thinking_cannot_be_disabled("claude_mythos_5");       // true
//
// Each predicate tests family names as substrings of `normalize_model_name`; the empty name is in
// no family. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vevodaz::proxy::thinking_optimizer {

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

}  // namespace vevodaz::proxy::thinking_optimizer
