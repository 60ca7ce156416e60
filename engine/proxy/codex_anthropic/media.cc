/*
 * Turns image, file and tool-output parts into JSON content blocks. The two part converters read a
 * URL member, sort it by its scheme and wrap either the URL or the pieces of a data URL in a
 * source object. The tool-output converter works on its own copy: it takes the images out, leaves
 * placeholders, turns what remains into text blocks, and then passes each image to the image
 * converter and appends the result. No state is kept between calls.
 */
#include "engine/proxy/codex_anthropic/media.h"

#include <string>
#include <utility>

#include <boost/json/string.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultDocumentMediaType = "application/pdf";

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Null for a non-object, a missing member or a member that is not a string, so callers need one
// check. The pointer is into the given value and holds while that value is alive and unchanged.
const json::string* media_string_member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  const json::value* member = object != nullptr ? object->if_contains(key) : nullptr;
  return member != nullptr ? member->if_string() : nullptr;
}

// Both members are views into the URL or the caller's default type, so that text must outlive the
// struct; base64_source copies them into JSON.
struct DataUrl {
  std::string_view media_type;
  std::string_view data;
};

// "data:" (already checked by the caller), a header up to the first comma, the data after it.
std::optional<DataUrl> split_data_url(std::string_view url, std::string_view default_media_type) {
  url.remove_prefix(5);
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = url.substr(0, comma);
  // Without a ';' find gives npos and the whole header is taken. So "image/png;base64" gives
  // image/png, "image/gif" gives itself, and ";base64" gives an empty type, which the default
  // replaces.
  std::string_view media_type = header.substr(0, header.find(';'));
  if (media_type.empty()) media_type = default_media_type;
  return DataUrl{media_type, url.substr(comma + 1)};
}

json::object source_block(std::string_view type, json::object source) {
  json::object block;
  block["type"] = type;
  block["source"] = std::move(source);
  return block;
}

// The source type is base64 whatever the header says, as the header's encoding is not looked at.
json::object base64_source(const DataUrl& url) {
  json::object source;
  source["type"] = "base64";
  source["media_type"] = url.media_type;
  source["data"] = url.data;
  return source;
}

json::object url_source(std::string_view url) {
  json::object source;
  source["type"] = "url";
  source["url"] = url;
  return source;
}

json::object media_text_block(json::string text) {
  json::object block;
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

bool is_media_text_part_type(const json::string* type) {
  return type != nullptr && (*type == "text" || *type == "input_text" || *type == "output_text");
}

// A text part's block, moved out of the part: none when "text" is not a string or is the marker
// (which sets the flag).
void append_media_text_part(json::object& part, json::array& blocks, bool& is_error) {
  // Moving the string out empties the part, so callers pass parts of their own copy. The flag is
  // set here but not cleared: one marker among several parts marks the whole result.
  json::value* text = part.if_contains("text");
  if (text == nullptr || !text->is_string()) return;
  if (text->get_string() == kToolResultErrorMarker) {
    is_error = true;
    return;
  }
  blocks.push_back(media_text_block(std::move(text->get_string())));
}

}  // namespace

std::optional<json::object> image_block_from_input_image(const json::value& part) {
  const json::object* object = part.if_object();
  const json::value* image_url = object != nullptr ? object->if_contains("image_url") : nullptr;
  if (image_url == nullptr) return std::nullopt;
  const json::string* url = image_url->if_string();
  if (url == nullptr) url = media_string_member(*image_url, "url");
  if (url == nullptr || url->empty()) return std::nullopt;
  const std::string_view text(*url);
  if (starts_with_ascii_ci(text, "data:")) {
    auto data = split_data_url(text, tool_media::kDefaultImageMediaType);
    if (!data) return std::nullopt;
    return source_block("image", base64_source(*data));
  }
  if (starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://")) {
    return source_block("image", url_source(text));
  }
  return std::nullopt;
}

std::optional<json::object> document_block_from_input_file(const json::value& part) {
  std::optional<json::object> block;
  const json::string* file_url = media_string_member(part, "file_url");
  if (file_url != nullptr && file_url->size() >= 7 && (file_url->starts_with("http://") || file_url->starts_with("https://"))) {
    block = source_block("document", url_source(*file_url));
  } else {
    const json::string* file_data = media_string_member(part, "file_data");
    if (file_data == nullptr || !file_data->starts_with("data:")) return std::nullopt;
    auto data = split_data_url(*file_data, kDefaultDocumentMediaType);
    // An empty payload is refused here, while the image converter passes one through as empty
    // data.
    if (!data || data->data.empty()) return std::nullopt;
    block = source_block("document", base64_source(*data));
  }
  if (const json::string* filename = media_string_member(part, "filename"); filename != nullptr && !filename->empty()) {
    (*block)["title"] = *filename;
  }
  return block;
}

std::optional<ToolResultMedia> alternate_image_tool_result_content(const json::value& output) {
  using tool_media::ToolMediaScope;
  if (!tool_media::tool_output_contains_media_at_depth(output, ToolMediaScope::Images, 0)) return std::nullopt;
  json::value copy = output;
  json::array images;
  json::object placeholder;
  placeholder["type"] = "input_text";
  placeholder["text"] = tool_media::kNativeMediaMarker;
  // The placeholder is itself an input_text part, so when it replaces an array element the loop
  // below makes it a text block and not JSON text.
  const json::value placeholder_part(std::move(placeholder));
  if (tool_media::strip_media_from_tool_value_at_depth(copy, images, ToolMediaScope::Images, placeholder_part,
                                                       tool_media::kNativeMediaMarker, true, 0) == 0) {
    return std::nullopt;
  }
  // Has to come after the images are taken out, or image data still inside the copy could be
  // clamped too.
  tool_media::clamp_base64ish_strings(copy);

  ToolResultMedia result;
  json::array& blocks = result.content;
  if (json::string* text = copy.if_string()) {
    if (*text == kToolResultErrorMarker) {
      result.is_error = true;
    } else if (!text->empty()) {
      blocks.push_back(media_text_block(std::move(*text)));
    }
  } else if (json::array* elements = copy.if_array()) {
    // An upper bound: an element or an image gives at most one block.
    blocks.reserve(elements->size() + images.size());
    for (json::value& element : *elements) {
      if (json::object* part = element.if_object(); part != nullptr && is_media_text_part_type(media_string_member(element, "type"))) {
        append_media_text_part(*part, blocks, result.is_error);
      } else {
        // Sorted keys make the text independent of member order: {"type":"other","b":1,"a":2} is
        // sent as {"a":2,"b":1,"type":"other"}.
        blocks.push_back(media_text_block(json::string(json_canonical::canonical_json_string(element))));
      }
    }
  } else if (json::object* part = copy.if_object(); part != nullptr && is_media_text_part_type(media_string_member(copy, "type"))) {
    append_media_text_part(*part, blocks, result.is_error);
  } else {
    blocks.push_back(media_text_block(json::string(json_canonical::canonical_json_string(copy))));
  }
  // Images are appended after all the text; one that yields no block is skipped, and the text
  // blocks already pushed stay.
  for (const json::value& image : images) {
    if (auto block = image_block_from_input_image(image)) blocks.push_back(std::move(*block));
  }
  return result;
}

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
