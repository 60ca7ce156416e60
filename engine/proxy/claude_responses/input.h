// The "input" list of an OpenAI Responses request, built from the "messages" of an Anthropic
// Messages request.
//
//   json::array input = transform_responses::convert_messages_to_input(std::move(messages));
//
// The conversation keeps its order: each message gives zero or more items, in the order of its
// blocks. Text, image and document blocks collect into message items ({"role","content"}, no
// "type"); tool_use, tool_result, answered server web searches and thinking blocks that carry a
// bridged reasoning item (claude_responses/reasoning_bridge.h) become items of their own between them. Media a tool
// returned inside its result (image parts, whole-string image data URLs, JSON text holding them)
// goes out beside the result's text as "input_image" parts, the text keeping a marker in its
// place. Blocks that cannot be carried are dropped (images and documents with a warning); nothing
// here fails. Pure apart from those warnings.
#pragma once

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_responses {

// The first part of an erroneous tool result's output.
inline constexpr std::string_view kToolResultErrorMarker = "[vevodaz:tool-result-error]";

// The input items for `messages` (taken over: texts and tool outputs are moved, not copied).
boost::json::array convert_messages_to_input(boost::json::array messages);

// {"type":"input_image","image_url": a base64 data URL (media type "image/png" when none is named)
// or an http(s) URL}; none for a block without a usable "source".
std::optional<boost::json::object> anthropic_image_to_responses_part(const boost::json::value& block);

// {"type":"input_file","file_data": a data URL (default "application/pdf") | "file_url": an
// http(s) URL, "filename": the "title" (else "filename") when text, else "document.pdf"}; none for
// a block without a usable "source".
std::optional<boost::json::object> anthropic_document_to_responses_part(const boost::json::value& block);

// A tool result value that holds images, as Responses parts: its text parts (the marker where each
// image stood, long base64 text shortened) followed by one "input_image" part per image found.
// None when the value holds no image.
std::optional<boost::json::array> alternate_image_tool_result_to_responses(const boost::json::value& value);

}  // namespace vevodaz::proxy::providers::transform_responses
