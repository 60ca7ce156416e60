// The cache breakpoint injector: adds "cache_control" {"type":"ephemeral"} marks to an Anthropic
// Messages body that carries fewer than four, on the last tool, the end of the system prompt, the
// latest message and the user turn before the latest user turn, in that order of preference.
// Marks the client set are counted and never moved or removed; the total never exceeds four.
//
//   cache_injector::inject(body, {.enabled = true, .cache_injection = true});
//
// Pure apart from its log lines; never fails: values of unexpected shape are left as they are.
#pragma once

#include <boost/json/fwd.hpp>

namespace vevodaz::database {
struct OptimizerConfig;
}

namespace vevodaz::proxy::cache_injector {

// {"type":"ephemeral"}.
boost::json::value make_cache_control();

// Marks the last block of `message`'s non-empty "content" array that is not a thinking block;
// false (nothing changed) when there is no such block, it is not an object or it already has
// "cache_control". A string content is never marked.
bool inject_message_breakpoint(boost::json::value& message);

// Adds breakpoints in place when `config.enabled` and `config.cache_injection` both hold. A body
// that already carries four or more is left untouched (more than four is logged as a warning).
void inject(boost::json::value& body, const database::OptimizerConfig& config);

}  // namespace vevodaz::proxy::cache_injector
