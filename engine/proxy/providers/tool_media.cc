/*
 * Finds images, files and audio inside JSON tool output, lifts them out as chat content parts and
 * leaves a placeholder where each one stood. A recursive walk follows arrays, the `content` of
 * objects, and strings that hold JSON themselves; a read-only twin tells whether there is anything
 * to find. After a strip that found media, long base64-like strings still in the value are cut to
 * a short note. For chat messages, one function plans the remaining text and the parts, another
 * queues parts under a label, and a last one flushes the queue as one user message. The queue is
 * an array the caller holds between those calls.
 */
#include "engine/proxy/providers/tool_media.h"

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::tool_media {
namespace {

namespace json = boost::json;

// Compares no more than the prefix's length, so "Image/PNG" passes for "image/".
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace_start(text).empty(); }

const json::string* string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The first of `keys` present in `object` (of any type), or null.
const json::value* first_present(const json::object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // Key order is precedence, and presence alone decides: a null under the first key is returned
    // and hides a string under a later one.
    if (const json::value* value = object.if_contains(key)) return value;
  }
  return nullptr;
}

bool is_non_empty_string(const json::value* value) { return value != nullptr && value->is_string() && !value->get_string().empty(); }

// Stricter than the test above, which lets whitespace through: it is used for URLs, the other for
// `data`.
bool is_non_blank_string(const json::value* value) {
  return value != nullptr && value->is_string() && !is_blank(value->get_string());
}

json::object url_object(std::string_view url) {
  json::object object;
  object["url"] = url;
  return object;
}

// "image/png" and "AAAA" give "data:image/png;base64,AAAA".
std::string base64_data_url(std::string_view media_type, std::string_view data) {
  return fmt::format("data:{};base64,{}", media_type, data);
}

// The URL object of an "image" part; none when it carries no usable image.
std::optional<json::object> typed_image_url(const json::object& part) {
  std::optional<json::object> url;
  if (const json::value* source_value = part.if_contains("source"); source_value != nullptr && source_value->is_object()) {
    const json::object& source = source_value->get_object();
    // A source that names a type other than an image ends the search here, before the part's own
    // `data` is considered.
    if (!source_media_type_is_image(source)) return std::nullopt;
    // A usable URL wins over `data` when the source has both.
    if (const json::value* source_url = source.if_contains("url"); is_non_blank_string(source_url)) {
      url = url_object(source_url->get_string());
    } else if (const json::value* data = source.if_contains("data"); is_non_empty_string(data)) {
      std::string_view text = data->get_string();
      // Data that is already an image data URL is kept as it is; wrapping it would put a second
      // "data:" header inside the first.
      if (starts_with_ascii_ci(text, "data:image/")) {
        url = url_object(text);
      } else {
        // A source with no type, or one that is not a string, was let through as an image above,
        // so it needs a default type here.
        const json::value* media_type = first_present(source, {"media_type", "mime_type", "mimeType"});
        std::string_view type = (media_type != nullptr && media_type->is_string())
                                    ? std::string_view(media_type->get_string())
                                    : kDefaultImageMediaType;
        url = url_object(base64_data_url(type, text));
      }
    }
  }
  // Reached when there is no source object or it held neither a URL nor data. Here the type has to
  // be given and start with "image/"; no default is filled in.
  if (!url) {
    const json::value* data = part.if_contains("data");
    const json::value* media_type = first_present(part, {"mimeType", "mime_type"});
    if (is_non_empty_string(data) && media_type != nullptr && media_type->is_string() &&
        starts_with_ascii_ci(media_type->get_string(), "image/")) {
      url = url_object(base64_data_url(media_type->get_string(), data->get_string()));
    }
  }
  if (url) merge_top_level_detail(part, *url);
  return url;
}

// Expects a value in the shape image_url_content_part builds: `at` throws on a missing key, and
// get_object does not check the kind it is called on.
bool is_inline_image_part(const json::value& part) {
  const json::value* url = part.get_object().at("image_url").get_object().if_contains("url");
  if (url == nullptr || !url->is_string()) return false;
  std::string_view text = trim_unicode_whitespace(url->get_string());
  const std::size_t comma = text.find(',');
  // Asks for at least one byte after the comma, so "data:image/png;base64," with nothing behind it
  // is refused.
  return comma != std::string_view::npos && comma + 1 < text.size() && is_image_base64_data_url(text);
}

// Only objects, arrays and strings can hold media; skip parsing other JSON texts.
std::optional<json::value> parse_json_container(std::string_view text) {
  std::string_view start = trim_unicode_whitespace_start(text);
  if (start.empty() || (start.front() != '{' && start.front() != '[' && start.front() != '"')) {
    return std::nullopt;
  }
  auto parsed = formats::json::parse(trim_unicode_whitespace(start));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Looks at characters alone, not at length or where the padding stands. Empty text passes, so
// callers have to check the size themselves.
bool is_base64_alphabet(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Judges the header before the first comma: "data:image/png;base64,AAAA" passes,
// "data:image/png,AAAA" does not. What follows the comma is not examined.
bool is_image_base64_data_url(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  std::string_view head = text.substr(0, comma);
  constexpr std::string_view kSuffix = ";base64";
  // The subtraction is unsigned, so the size test has to come before it to keep it from wrapping.
  return starts_with_ascii_ci(head, "data:image/") && head.size() >= kSuffix.size() &&
         iequals_ascii(head.substr(head.size() - kSuffix.size()), kSuffix);
}

std::optional<json::value> whole_string_image_data_url(std::string_view text) {
  // Most tool output is long plain text: look at its start before trimming the whole of it.
  if (text.size() < kDataUrlMinBytes || !starts_with_ascii_ci(trim_unicode_whitespace_start(text), "data:image/")) {
    return std::nullopt;
  }
  std::string_view trimmed = trim_unicode_whitespace(text);
  // The size is tested again because surrounding whitespace may have carried the untrimmed text
  // over the minimum.
  if (trimmed.size() < kDataUrlMinBytes || !is_image_base64_data_url(trimmed)) return std::nullopt;
  return image_url_content_part(url_object(trimmed));
}

// Accepts `image_url` as a plain string or as an object with a `url`, and gives the object form
// for both. None means absent, blank or another type.
std::optional<json::object> normalized_image_url(const json::object& part) {
  const json::value* image_url = part.if_contains("image_url");
  if (image_url == nullptr) return std::nullopt;
  std::optional<json::object> out;
  if (const json::string* text = image_url->if_string()) {
    if (is_blank(*text)) return std::nullopt;
    out = url_object(*text);
  } else if (const json::object* object = image_url->if_object()) {
    if (!is_non_blank_string(object->if_contains("url"))) return std::nullopt;
    // Copied whole, so its other members survive and the merge below changes the copy, not the
    // part.
    out = *object;
  } else {
    return std::nullopt;
  }
  merge_top_level_detail(part, *out);
  return out;
}

// An object without a `type` counts as an image only if its URL starts with "data:". An ordinary
// remote URL in tool output is thus left where it is.
std::optional<json::object> loose_data_image_url(const json::object& part) {
  if (part.contains("type")) return std::nullopt;
  auto url = normalized_image_url(part);
  if (!url) return std::nullopt;
  const json::string* text = string_member(*url, "url");
  if (text == nullptr || !starts_with_ascii_ci(*text, "data:")) return std::nullopt;
  return url;
}

// The image's own `detail` wins; the part's is copied in only when the image has none.
void merge_top_level_detail(const json::object& part, json::object& image_url) {
  if (!image_url.contains("detail")) {
    if (const json::value* detail = part.if_contains("detail")) image_url["detail"] = *detail;
  }
  // Looked up again after the copy, so "original" turns into "auto" whichever of the two places it
  // came from.
  if (json::value* detail = image_url.if_contains("detail"); detail != nullptr && detail->is_string() &&
                                                              detail->get_string() == "original") {
    *detail = "auto";
  }
}

json::value image_url_content_part(json::object image_url) {
  json::object part;
  part["type"] = "image_url";
  part["image_url"] = std::move(image_url);
  return part;
}

// A missing type, or one that is not a string, counts as an image; only a string that names
// something else gives false.
bool source_media_type_is_image(const json::object& source) {
  const json::value* media_type = first_present(source, {"media_type", "mime_type", "mimeType"});
  if (media_type == nullptr || !media_type->is_string()) return true;
  return starts_with_ascii_ci(media_type->get_string(), "image/");
}

// Tests for the same members typed_image_url reads, without building a URL. A new source of image
// data has to be added in both.
bool typed_image_has_payload(const json::value& part) {
  const json::object* object = part.if_object();
  if (object == nullptr) return false;
  if (const json::value* source = object->if_contains("source"); source != nullptr && source->is_object()) {
    const json::object& src = source->get_object();
    if (source_media_type_is_image(src) &&
        (is_non_blank_string(src.if_contains("url")) || is_non_empty_string(src.if_contains("data")))) {
      return true;
    }
  }
  const json::value* media_type = first_present(*object, {"mimeType", "mime_type"});
  return is_non_empty_string(object->if_contains("data")) && media_type != nullptr && media_type->is_string() &&
         starts_with_ascii_ci(media_type->get_string(), "image/");
}

// A file needs `file_id` or `file_data`; a filename alone gives none. The three keys are copied
// with whatever type they have, and the part's other members stay behind.
std::optional<json::object> chat_file_from_input_file(const json::object& part) {
  if (!part.contains("file_id") && !part.contains("file_data")) return std::nullopt;
  json::object file;
  for (std::string_view key : {"file_id", "file_data", "filename"}) {
    if (const json::value* value = part.if_contains(key)) file[key] = *value;
  }
  return file;
}

// Converts one tool part to its chat form, or gives none if it is not media or the scope excludes
// it. Files and audio pass under AllMedia alone. It does not look inside the part for nested
// media; the two walks below do that.
std::optional<json::value> chat_media_part_from_tool_part(const json::value& value, ToolMediaScope scope) {
  const json::object* part = value.if_object();
  if (part == nullptr) return std::nullopt;
  const json::value* type_value = part->if_contains("type");
  std::optional<json::object> url;
  if (type_value == nullptr || !type_value->is_string()) {
    // A `type` that is present but not a string also lands here, and is turned down because the
    // key exists.
    url = loose_data_image_url(*part);
  } else {
    std::string_view type = type_value->get_string();
    if (type == "image_url" || type == "input_image") {
      url = normalized_image_url(*part);
    } else if (type == "image") {
      if (typed_image_has_payload(value)) url = typed_image_url(*part);
    } else if (type == "input_file") {
      if (scope != ToolMediaScope::AllMedia) return std::nullopt;
      auto file = chat_file_from_input_file(*part);
      if (!file) return std::nullopt;
      json::object out;
      out["type"] = "file";
      out["file"] = std::move(*file);
      return json::value(std::move(out));
    } else if (type == "input_audio") {
      if (scope != ToolMediaScope::AllMedia) return std::nullopt;
      const json::value* audio = part->if_contains("input_audio");
      if (audio == nullptr || !audio->is_object()) return std::nullopt;
      json::object out;
      out["type"] = "input_audio";
      out["input_audio"] = *audio;
      return json::value(std::move(out));
    }
  }
  if (!url) return std::nullopt;
  json::value image = image_url_content_part(std::move(*url));
  // Tested on the finished part, so all the input shapes are judged by the URL they ended up with.
  // Under InlineImages a remote URL is refused here.
  if (scope == ToolMediaScope::InlineImages && !is_inline_image_part(image)) return std::nullopt;
  return image;
}

// Tests in the same order as the stripping walk below, so the two have to be changed together for
// the answer to match what a strip removes.
bool tool_output_contains_media_at_depth(const json::value& value, ToolMediaScope scope, std::size_t level) {
  // Bounds the recursion. Unpacking JSON from a string costs a level just as entering an array or
  // `content` does.
  if (level > kMaxMediaDepth) return false;
  if (const json::object* object = value.if_object()) {
    if (chat_media_part_from_tool_part(value, scope)) return true;
    const json::value* content = object->if_contains("content");
    // An object that is not media is searched through `content` alone; its other members are not
    // visited.
    return content != nullptr && tool_output_contains_media_at_depth(*content, scope, level + 1);
  }
  if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) {
      if (tool_output_contains_media_at_depth(element, scope, level + 1)) return true;
    }
    return false;
  }
  if (const json::string* text = value.if_string()) {
    if (whole_string_image_data_url(*text)) return true;
    auto parsed = parse_json_container(*text);
    return parsed && tool_output_contains_media_at_depth(*parsed, scope, level + 1);
  }
  return false;
}

// Edits `value` in place, appends the lifted parts to `pending` in walk order, and returns how
// many it took. A count of 0 means the value was left as it was.
std::size_t strip_media_from_tool_value_at_depth(json::value& value, json::array& pending, ToolMediaScope scope,
                                                 const json::value& replacement, std::string_view marker,
                                                 bool clamp_nested, std::size_t level) {
  if (level > kMaxMediaDepth) return 0;
  if (json::object* object = value.if_object()) {
    if (auto part = chat_media_part_from_tool_part(value, scope)) {
      pending.push_back(std::move(*part));
      // The part was built as a separate value, so the original can be overwritten. `object`
      // points into what is replaced here and must not be used afterwards.
      value = replacement;
      return 1;
    }
    json::value* content = object->if_contains("content");
    if (content == nullptr) return 0;
    return strip_media_from_tool_value_at_depth(*content, pending, scope, replacement, marker, clamp_nested, level + 1);
  }
  if (json::array* array = value.if_array()) {
    std::size_t count = 0;
    for (json::value& element : *array) {
      count += strip_media_from_tool_value_at_depth(element, pending, scope, replacement, marker, clamp_nested, level + 1);
    }
    return count;
  }
  if (json::string* text = value.if_string()) {
    if (auto part = whole_string_image_data_url(*text)) {
      pending.push_back(std::move(*part));
      // A string gets the plain marker, not the replacement value, so it stays a string for
      // whoever reads that place.
      value = marker;
      return 1;
    }
    // A string holding an array with one image goes string at level 0, array at 1, object at 2;
    // the object is replaced and the array is written back as text.
    auto parsed = parse_json_container(*text);
    if (!parsed) return 0;
    const std::size_t count =
        strip_media_from_tool_value_at_depth(*parsed, pending, scope, replacement, marker, clamp_nested, level + 1);
    // The walk worked on a parsed copy, so returning here keeps the string's original spacing and
    // key order when nothing was taken.
    if (count == 0) return 0;
    // Has to run before the value is turned back into text. Afterwards the whole is one string
    // starting with a brace, bracket or quote, and a later clamp would not see the strings inside.
    if (clamp_nested) clamp_base64ish_strings(*parsed);
    value = json_canonical::canonical_json_string(*parsed);
    return count;
  }
  return 0;
}

std::size_t strip_and_clamp_media_from_tool_value(json::value& value, json::array& pending, ToolMediaScope scope,
                                                  const json::value& replacement, std::string_view marker) {
  const std::size_t count = strip_media_from_tool_value_at_depth(value, pending, scope, replacement, marker, true, 0);
  // Values without media are not clamped, so long base64 text in ordinary output passes unchanged.
  if (count > 0) clamp_base64ish_strings(value);
  return count;
}

// Visits all members and elements, not just `content`, and shortens strings that are data URLs or
// long runs of base64 characters.
void clamp_base64ish_strings(json::value& value) {
  if (json::object* object = value.if_object()) {
    for (auto& member : *object) clamp_base64ish_strings(member.value());
  } else if (json::array* array = value.if_array()) {
    for (json::value& element : *array) clamp_base64ish_strings(element);
  } else if (json::string* text = value.if_string()) {
    // Cheap tests on the untrimmed text first: trimming walks the whole string.
    if (text->size() < kDataUrlMinBytes) return;
    std::string_view start = trim_unicode_whitespace_start(*text);
    const bool data_url = starts_with_ascii_ci(start, "data:");
    // One character settles many cases: text that starts with a brace, bracket or quote cannot be
    // bare base64, so the full trim and scan are skipped.
    if (!data_url && (start.empty() || !is_base64_alphabet(start.substr(0, 1)))) return;
    std::string_view trimmed = trim_unicode_whitespace(start);
    if (trimmed.size() < kDataUrlMinBytes) return;
    // A data URL needs just the smaller size tested above, whatever its media type. Bare text has
    // to reach kBareBase64MinBytes and use the base64 alphabet throughout, so one space or full
    // stop inside it keeps it whole.
    if (data_url || (trimmed.size() >= kBareBase64MinBytes && is_base64_alphabet(trimmed))) {
      // Reports the size before trimming. The note is built before the assignment replaces the
      // string `text` points to.
      value = fmt::format("[vevodaz: omitted {} bytes]", text->size());
    }
  }
}

// Works on its own copy of the output and gives none when there is no media, in which case the
// caller still has to send the output itself.
std::optional<ChatToolOutputPlan> plan_chat_tool_output_media_with_marker(json::value output, std::string_view marker) {
  json::object replacement;
  replacement["type"] = "text";
  replacement["text"] = marker;
  const json::value replacement_value(std::move(replacement));
  json::array parts;
  const std::size_t count = strip_media_from_tool_value_at_depth(output, parts, ToolMediaScope::AllMedia,
                                                                 replacement_value, marker, true, 0);
  if (count == 0) return std::nullopt;
  // Covers the strings outside nested JSON; those inside were clamped during the walk.
  clamp_base64ish_strings(output);
  ChatToolOutputPlan plan;
  // A string is taken as it stands, since serializing it would add quotes and escapes.
  if (const json::string* text = output.if_string()) {
    plan.text = std::string(*text);
  } else {
    plan.text = json_canonical::canonical_json_string(output);
  }
  plan.parts = std::move(parts);
  return plan;
}

// Moves the parts in behind a text label naming the call. Media from several calls can share one
// queue, and the label is what ties each group to its call: "call_1" gives "[vevodaz: media output
// of tool call call_1]".
void queue_chat_tool_output_media(json::array& pending, std::string_view call_id, json::array parts) {
  // Without parts no label is added, so the queue stays empty and a later flush sends nothing.
  if (parts.empty()) return;
  json::object label;
  label["type"] = "text";
  label["text"] = fmt::format("[vevodaz: media output of tool call {}]", call_id);
  pending.push_back(std::move(label));
  for (json::value& part : parts) pending.push_back(std::move(part));
}

// Puts all that is queued into one user message at the end of `messages`, so the caller decides
// the place by when it calls this.
void flush_pending_chat_tool_media(json::array& messages, json::array& pending) {
  if (pending.empty()) return;
  json::object message;
  message["role"] = "user";
  message["content"] = std::move(pending);
  messages.push_back(std::move(message));
  // The contents were moved away, so the queue is reset to a fresh array: it can be filled again,
  // and a second flush right away adds no message.
  pending = json::array();
}

}  // namespace vevodaz::proxy::tool_media
