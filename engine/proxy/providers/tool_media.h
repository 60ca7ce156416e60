// Media inside tool results: images, files and audio that a tool returned as content parts, as a
// whole-string base64 image data URL, or as JSON text holding such parts. A Chat Completions tool
// message carries text only, and other upstream formats want media beside the tool result, so a
// translation takes each piece out, converts it to a Chat Completions content part and leaves a
// text marker in its place; leftover long base64 text is shortened.
//
//   json::array pending;
//   if (auto plan = tool_media::plan_chat_tool_output_media_with_marker(std::move(output), kChatMediaMovedMarker)) {
//     tool_message["content"] = plan->text;
//     tool_media::queue_chat_tool_output_media(pending, call_id, std::move(plan->parts));
//   }
//   ... after the tool messages of one client message:
//   tool_media::flush_pending_chat_tool_media(messages, pending);   // one user message with the media
//
// Walks follow arrays, an object's "content" member and JSON text, down to level 32 (the tool
// output itself is level 0); deeper media is not found. Every function is pure over JSON values
// the caller owns; nothing fails: unexpected types are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::tool_media {

// Which media a search or strip walk accepts.
enum class ToolMediaScope : std::uint8_t {
  Images,        // image parts with any URL, remote or data URL
  InlineImages,  // image parts whose trimmed URL is a base64 image data URL with data after the comma
  AllMedia,      // image parts with any URL, "input_file" parts and "input_audio" parts
};

// Shortest trimmed length (bytes) of a whole-string image data URL that is taken out, and of a
// "data:" string that clamping replaces.
inline constexpr std::size_t kDataUrlMinBytes = 8192;
// Shortest trimmed length of a bare base64 string that clamping replaces.
inline constexpr std::size_t kBareBase64MinBytes = 16384;
// Deepest level a walk examines.
inline constexpr std::size_t kMaxMediaDepth = 32;
// Media type of an Anthropic image source that names none.
inline constexpr std::string_view kDefaultImageMediaType = "image/png";

// Markers the callers put where media stood.
inline constexpr std::string_view kChatMediaMovedMarker =
    "[vevodaz: tool result media moved to the following user message]";
inline constexpr std::string_view kNativeMediaMarker = "[vevodaz: tool result media attached as native media]";
inline constexpr std::string_view kUnsupportedImageMarker = "[Unsupported Image]";

// True when `text` has a comma after its first byte and the part before the first comma, ASCII
// lower-cased, begins with "data:image/" and ends with ";base64".
bool is_image_base64_data_url(std::string_view text);

// {"type":"image_url","image_url":{"url": trimmed text}} for a text whose trimmed form is at
// least 8192 bytes and an image base64 data URL; otherwise none.
std::optional<boost::json::value> whole_string_image_data_url(std::string_view text);

// The part's "image_url" as an object: a non-blank string becomes {"url": string} (untrimmed), an
// object with a non-blank "url" string is copied whole; then `merge_top_level_detail`.
std::optional<boost::json::object> normalized_image_url(const boost::json::object& part);

// For a part without a "type" key: its normalised image URL when the "url" begins with "data:"
// (ASCII case-insensitive); otherwise none.
std::optional<boost::json::object> loose_data_image_url(const boost::json::object& part);

// Copies the part's "detail" (any type) into `image_url` when that has none, then turns a
// "detail" of exactly "original" into "auto".
void merge_top_level_detail(const boost::json::object& part, boost::json::object& image_url);

// {"type":"image_url","image_url": image_url}.
boost::json::value image_url_content_part(boost::json::object image_url);

// The first present of "media_type", "mime_type", "mimeType": true when none is present or it is
// not a string, else whether it begins with "image/" (ASCII case-insensitive).
bool source_media_type_is_image(const boost::json::object& source);

// True for an object that either has an image "source" with a non-blank "url" or non-empty
// "data", or has its own non-empty "data" with a "mimeType"/"mime_type" (first present) naming
// an image type.
bool typed_image_has_payload(const boost::json::value& part);

// The inner object of a Chat file part from a Responses "input_file" part: its "file_id",
// "file_data" and "filename", each copied when present, in that order; none when the part has
// neither "file_id" nor "file_data".
std::optional<boost::json::object> chat_file_from_input_file(const boost::json::object& part);

// One media part converted to a Chat Completions content part (image_url, file or input_audio),
// or none when the value is not a media part the scope accepts.
std::optional<boost::json::value> chat_media_part_from_tool_part(const boost::json::value& part, ToolMediaScope scope);

// Whether `value`, examined at `level`, holds media the scope accepts. Read-only.
bool tool_output_contains_media_at_depth(const boost::json::value& value, ToolMediaScope scope, std::size_t level);

// Takes the media out of `value` in place, starting at `level`: each media part is appended to
// `pending` (depth first, in element order) and replaced by a copy of `replacement`; a whole-string
// image data URL is replaced by `marker`; JSON text holding media is rewritten as the canonical
// JSON of what it held after the walk (clamped first when `clamp_nested`). Returns how many pieces
// were taken out.
std::size_t strip_media_from_tool_value_at_depth(boost::json::value& value, boost::json::array& pending,
                                                 ToolMediaScope scope, const boost::json::value& replacement,
                                                 std::string_view marker, bool clamp_nested, std::size_t level);

// The strip walk from level 0 with nested clamping, then `clamp_base64ish_strings` on the whole
// value when anything was taken out.
std::size_t strip_and_clamp_media_from_tool_value(boost::json::value& value, boost::json::array& pending,
                                                  ToolMediaScope scope, const boost::json::value& replacement,
                                                  std::string_view marker);

// Replaces, anywhere in `value`, every string whose trimmed form is at least 8192 bytes and either
// begins with "data:" (ASCII case-insensitive) or is at least 16384 bytes of base64 alphabet only
// ("0-9A-Za-z+/="), by "[vevodaz: omitted {} bytes]" with the string's full length.
void clamp_base64ish_strings(boost::json::value& value);

// A Chat Completions tool message with its media taken out.
struct ChatToolOutputPlan {
  std::string text;           // what stays in the tool message
  boost::json::array parts;   // the media taken out, at least one
};

// Takes the media out of one tool output (scope AllMedia, the replacement {"type":"text","text":
// marker}), clamps what remains and gives the tool message text: a string output as it now
// stands, anything else as canonical JSON. None when the output holds no media; the caller then
// writes the output as text its own way.
std::optional<ChatToolOutputPlan> plan_chat_tool_output_media_with_marker(boost::json::value output,
                                                                          std::string_view marker);

// Appends {"type":"text","text":"[vevodaz: media output of tool call <call_id>]"} and then the
// parts to `pending`; nothing for an empty list.
void queue_chat_tool_output_media(boost::json::array& pending, std::string_view call_id, boost::json::array parts);

// Appends {"role":"user","content": pending} to `messages` and empties `pending`; nothing for an
// empty list.
void flush_pending_chat_tool_media(boost::json::array& messages, boost::json::array& pending);

}  // namespace vevodaz::proxy::tool_media
