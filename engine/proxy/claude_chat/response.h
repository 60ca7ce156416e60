// A whole Chat Completions answer turned into one Anthropic Messages answer.
//
//   auto message = transform::openai_to_anthropic(std::move(chat_body));   // or a TransformError
//   const boost::json::value& chat = transform::chat_completion_body(body).get();  // for usage readers
//
// Some upstreams wrap the Chat Completions object as {"data": {...}} next to outer keys such as
// "id" or "usage"; the envelope is taken off first, outer keys winning. The answer keeps only the
// first choice: thinking ("reasoning_content", then a think block leading the first answer text),
// text and refusal blocks, and tool_use blocks from "tool_calls" (or the older "function_call").
// Members of the wrong type are skipped or defaulted; tool arguments that do not parse become {}.
// The only failures are structural: no "choices" array, an empty one, a first choice without
// "message". Pure functions; the one side effect is the warning for an unknown finish reason.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform {

// The Anthropic message: "id", "type", "role", "content", "model", "stop_reason", "stop_sequence",
// "usage", in this order. Errors: ProxyError::transform with "No choices in response", "Empty
// choices array" or "No message in choice".
[[nodiscard]] std::expected<boost::json::value, ProxyError> openai_to_anthropic(boost::json::value body);

// The Chat Completions object of a body: the body itself when its "choices" is an array or it has
// no "data" holding a "choices" array; otherwise "data" with every other outer key except
// "choices" and null-valued ones written into it (an existing key keeps its place).
boost::json::object unwrap_chat_completion_envelope(boost::json::object body);

// The body to read a Chat answer from, without a copy when no envelope is to be taken off.
class ChatCompletionBody {
 public:
  static ChatCompletionBody borrowed(const boost::json::value& body) {
    ChatCompletionBody b;
    b.borrowed_ = &body;
    return b;
  }
  static ChatCompletionBody owned(boost::json::value body) {
    ChatCompletionBody b;
    b.owned_ = std::move(body);
    return b;
  }
  const boost::json::value& get() const { return owned_ ? *owned_ : *borrowed_; }

 private:
  ChatCompletionBody() = default;

  const boost::json::value* borrowed_ = nullptr;
  std::optional<boost::json::value> owned_;
};

// `body` itself when its "choices" is an array or "data"."choices" is not; else an unwrapped copy.
// The result may refer to `body`, which must outlive it.
ChatCompletionBody chat_completion_body(const boost::json::value& body);

}  // namespace vevodaz::proxy::providers::transform
