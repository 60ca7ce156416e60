// Replayed function calls whose arguments repeat a key. Codex sends its earlier tool calls back
// as "function_call" items of the request's "input", each with its arguments as JSON text; some
// upstreams refuse a text in which one object names a key twice. Before such a request goes to a
// native Responses upstream other than the official one, those texts become one JSON document in
// which every key occurs once, the value written last winning.
//
//   if (std::size_t merged = dedupe_duplicate_argument_keys(body); merged > 0) log(...);
//
// Only the string "arguments" of "function_call" items is ever replaced, in its own place; a text
// without repeated keys, one that is not JSON (trailing text, 128 levels of nesting or more
// included), and every other item stay byte for byte. A rewritten text is canonical JSON (compact,
// keys sorted at every level), so it can differ from what Codex sent in more than the removed
// repeats. Pure function; nothing fails.
#pragma once

#include <cstddef>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::providers::codex_responses_arguments {

// The number of "function_call" items whose arguments were rewritten; each is logged at warning
// level with its position, name and count of repeated keys.
std::size_t dedupe_duplicate_argument_keys(boost::json::value& body);

}  // namespace vevodaz::proxy::providers::codex_responses_arguments
