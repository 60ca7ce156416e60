// Images, files and images inside tool outputs of a Codex request, as the content blocks an
// Anthropic Messages upstream wants for them.
//
//   if (auto image = image_block_from_input_image(part)) push(std::move(*image));      // "input_image"
//   if (auto document = document_block_from_input_file(part)) push(std::move(*document));  // "input_file"
//   if (auto media = alternate_image_tool_result_content(output)) {
//     result["content"] = std::move(media->content);          // text with placeholders, then images
//     if (media->is_error) result["is_error"] = true;
//   }
//
// A part is converted from what it says inline: a data URL or an HTTP(S) URL. A part that names
// its image or file only by "file_id" gives nothing, as does any URL of another scheme; data after
// a data URL's comma is copied, never decoded or checked. Pure functions; nothing fails, nothing
// is logged.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_codex_anthropic {

// A tool-output text that marks its tool result as an error; never sent itself.
inline constexpr std::string_view kToolResultErrorMarker = "[vevodaz:tool-result-error]";

// {"type":"image","source":{"type":"base64","media_type","data"}} for a data URL in the part's
// "image_url" (a string, or an object's "url"; "data:" in any letter case; the media type is the
// header up to its first ";", "image/png" when empty; none without a comma), {"type":"image",
// "source":{"type":"url","url"}} for an http:// or https:// URL (any letter case), else none.
std::optional<boost::json::object> image_block_from_input_image(const boost::json::value& part);

// {"type":"document","source":{"type":"url","url"}} for a "file_url" that begins "http://" or
// "https://" (lower case), else {"type":"document","source":{"type":"base64","media_type","data"}}
// for a "file_data" data URL ("data:" in lower case, at least one byte after the comma; media type
// "application/pdf" when the header names none); "title" after "source" when "filename" is a
// non-empty string. None otherwise.
std::optional<boost::json::object> document_block_from_input_file(const boost::json::value& part);

// A tool result's content with its images as native blocks.
struct ToolResultMedia {
  // Text blocks of what the output says (images replaced by the media placeholder), then one
  // image block per image, in the order found.
  boost::json::array content;
  // The output held the error marker.
  bool is_error = false;
};

// For a tool output (or one part of it) that holds images (providers/tool_media.h, scope Images: image
// parts, long whole-string image data URLs, JSON text holding either): the output's text blocks
// and its images. A string output is one text block (none when empty or the error marker); an
// array gives a block per element (text parts their text, the marker none, anything else its
// canonical JSON); a text part its text; any other value its canonical JSON. Long base64 left in
// the text is clamped. None, without copying anything, when the output holds no image.
std::optional<ToolResultMedia> alternate_image_tool_result_content(const boost::json::value& output);

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
