/*
 * Finds images and other media in a JSON request body and overwrites them with text markers,
 * editing the body in place. Detection and replacement are parallel walks over "messages", "input"
 * and "contents"; a shape added to one has to be added to the other, or images are reported that
 * stay in the body. replace_images_for_text_only_model asks for the model's capabilities and then
 * picks the walks to run. is_unsupported_image_error works on the upstream's answer instead, from
 * its status and lower-cased message. The lookup helpers give null or an empty view on a wrong
 * type, so odd bodies fall through unchanged.
 */
#include "engine/proxy/rectifiers/media_sanitizer.h"

#include <algorithm>
#include <array>
#include <string>

#include <boost/json/value.hpp>

#include "engine/core/model_capabilities.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/proxy/error.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::media_sanitizer {
namespace {

namespace json = boost::json;

// Anthropic Messages says "image", Chat Completions "image_url" and Responses "input_image". The
// content walks accept the three together, without asking which format the body has.
constexpr std::array<std::string_view, 3> kImageTypes{"image", "image_url", "input_image"};
// Kept apart from the image types because these get another marker and depend on another
// capability question in replace_images_for_text_only_model.
constexpr std::array<std::string_view, 4> kOtherMediaTypes{"file", "document", "input_file", "input_audio"};

// The view points into `v` and is good only until that value is changed. A missing or non-string
// type gives an empty view, which is in neither type list, so such a block is passed over.
std::string_view type_of(const json::value& v) {
  const json::object* o = v.if_object();
  const json::value* t = o != nullptr ? o->if_contains("type") : nullptr;
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A value that is not an object gives null just like a missing key, so lookups can be made on
// unexpected JSON without throwing.
json::value* member(json::value& v, std::string_view key) {
  json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// The first of `key` and `alternative` present in `v`.
const json::value* either(const json::value& v, std::string_view key, std::string_view alternative) {
  // Presence decides, not type: with {"inlineData":1,"inline_data":{}} the first is returned and
  // the second is not looked at.
  const json::value* found = member(v, key);
  return found != nullptr ? found : member(v, alternative);
}

bool has_role(const json::value& v, std::string_view role) {
  const json::value* r = member(v, "role");
  return r != nullptr && r->is_string() && r->get_string() == role;
}

bool tool_output_has_images(const json::value& v) {
  return tool_media::tool_output_contains_media_at_depth(v, tool_media::ToolMediaScope::Images, 0);
}

std::size_t strip_tool_images(json::value& v, std::string_view text_type) {
  json::array discarded;
  // The walk gets both a text block and the bare marker, since tool output can be blocks or plain
  // text: a tool message whose whole content is a long data URL ends as the string "[Unsupported
  // Image]", not as a block.
  const json::value replacement = json::object{{"type", text_type}, {"text", kUnsupportedImage}};
  return tool_media::strip_media_from_tool_value_at_depth(v, discarded, tool_media::ToolMediaScope::Images,
                                                          replacement, kUnsupportedImage, false, 0);
}

// Calls `f` on the "input" item, or on each element of an "input" array.
template <typename Value, typename F>
void each_input_item(Value& input, F&& f) {
  // A plain string or a number as "input" leads to no call of `f`. `Value` may be const or not, so
  // detection and replacement visit the same items.
  if (input.is_object()) f(input);
  if (auto* items = input.if_array()) {
    for (auto& item : *items) f(item);
  }
}

bool content_has_other_media(const json::value& item) {
  // Other media count only in user and assistant messages whose content is an array.
  // replace_other_media repeats these conditions; the two have to stay equal, so that what is
  // detected can also be replaced.
  if (!has_role(item, "user") && !has_role(item, "assistant")) return false;
  const json::value* content = member(item, "content");
  if (content == nullptr || !content->is_array()) return false;
  return std::any_of(content->get_array().begin(), content->get_array().end(),
                     [](const json::value& b) { return one_of(type_of(b), kOtherMediaTypes); });
}

std::size_t replace_other_media(json::value& item, std::string_view text_type) {
  if (!has_role(item, "user") && !has_role(item, "assistant")) return 0;
  json::value* content = member(item, "content");
  if (content == nullptr || !content->is_array()) return 0;
  std::size_t n = 0;
  for (json::value& block : content->get_array()) {
    if (one_of(type_of(block), kOtherMediaTypes)) {
      replace_block_with_text_marker(block, text_type, kUnsupportedMedia);
      ++n;
    }
  }
  return n;
}

// Looks in "messages" and "input" only. A Gemini PDF under "contents" is not counted and stays in
// the body.
bool contains_other_media(const json::value& body) {
  if (const json::value* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
    for (const json::value& m : messages->get_array()) {
      if (content_has_other_media(m)) return true;
    }
  }
  // each_input_item cannot stop early, so `found || ...` skips the test for the items after the
  // first hit.
  bool found = false;
  if (const json::value* input = member(body, "input")) {
    each_input_item(*input, [&](const json::value& item) { found = found || responses_input_item_has_non_image_media(item); });
  }
  return found;
}

}  // namespace

// Accepts a null payload so that object_at's result can be passed straight in. A "mimeType" that
// is present but not a string ends the test without trying "mime_type".
bool gemini_media_payload_is_image(const json::object* payload) {
  if (payload == nullptr) return false;
  const json::value* mime = payload->if_contains("mimeType");
  if (mime == nullptr) mime = payload->if_contains("mime_type");
  if (mime == nullptr || !mime->is_string()) return false;
  const std::string_view text = mime->get_string();
  constexpr std::string_view kPrefix = "image/";
  // The size test comes first because std::equal reads six characters from `text`. Only the
  // payload's side is lowered: "IMAGE/PNG" matches "image/", while "application/pdf" fails at its
  // first letter.
  return text.size() >= kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), text.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

namespace {
const json::object* object_at(const json::value& part, std::string_view key, std::string_view alternative) {
  const json::value* v = either(part, key, alternative);
  return v != nullptr ? v->if_object() : nullptr;
}
}  // namespace

bool gemini_part_has_image(const json::value& part) {
  if (gemini_media_payload_is_image(object_at(part, "inlineData", "inline_data")) ||
      gemini_media_payload_is_image(object_at(part, "fileData", "file_data"))) {
    return true;
  }
  // A function response can carry parts of its own. They are tested by this same function, so
  // images nested deeper count too.
  const json::object* response = object_at(part, "functionResponse", "function_response");
  const json::value* parts = response != nullptr ? response->if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) return false;
  return std::any_of(parts->get_array().begin(), parts->get_array().end(), gemini_part_has_image);
}

// Recurses into the "content" of a block whatever its type, not just of a tool_result. A content
// that is a string holds no blocks and gives false.
bool content_has_image_blocks(const json::value& content) {
  const json::array* blocks = content.if_array();
  if (blocks == nullptr) return false;
  for (const json::value& block : *blocks) {
    const std::string_view type = type_of(block);
    if (one_of(type, kImageTypes)) return true;
    if (const json::value* inner = member(block, "content")) {
      if (content_has_image_blocks(*inner)) return true;
      // The recursion above sees typed blocks in arrays. For a tool result tool_media's walk is
      // asked as well, which also finds a data URL standing as plain text.
      if (type == "tool_result" && tool_output_has_images(*inner)) return true;
    }
  }
  return false;
}

bool responses_input_item_has_image_blocks(const json::value& item) {
  // An image can be an input item itself, with no message around it; otherwise it sits in a
  // message's "content" or in a tool result's "output".
  if (type_of(item) == "input_image") return true;
  if (const json::value* content = member(item, "content"); content != nullptr && content_has_image_blocks(*content)) {
    return true;
  }
  const json::value* output = member(item, "output");
  return output != nullptr && tool_output_has_images(*output);
}

bool responses_input_item_has_non_image_media(const json::value& item) { return content_has_other_media(item); }

// Every shape the body has is searched: a body may carry "messages", "input" and "contents" at once,
// and `replace_images_in_body` replaces in all three.
bool contains_image_blocks(const json::value& body) {
  if (const json::value* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
    for (const json::value& m : messages->get_array()) {
      const json::value* content = member(m, "content");
      if (content == nullptr) continue;
      if (content_has_image_blocks(*content)) return true;
      // A Chat Completions tool message holds the tool output directly in "content", so it gets
      // the same tool walk as a tool_result block.
      if (has_role(m, "tool") && tool_output_has_images(*content)) return true;
    }
  }
  if (const json::value* input = member(body, "input")) {
    bool found = false;
    each_input_item(*input, [&](const json::value& item) { found = found || responses_input_item_has_image_blocks(item); });
    if (found) return true;
  }
  if (const json::value* contents = member(body, "contents"); contents != nullptr && contents->is_array()) {
    for (const json::value& c : contents->get_array()) {
      const json::value* parts = member(c, "parts");
      if (parts != nullptr && parts->is_array() &&
          std::any_of(parts->get_array().begin(), parts->get_array().end(), gemini_part_has_image)) {
        return true;
      }
    }
  }
  return false;
}

void replace_block_with_text_marker(json::value& block, std::string_view text_type, std::string_view marker) {
  json::object replacement{{"type", text_type}, {"text", marker}};
  // Copied before the assignment below, which destroys the old block together with its
  // cache_control.
  if (const json::value* cache = member(block, "cache_control")) replacement["cache_control"] = *cache;
  block = std::move(replacement);
}

std::size_t replace_images_in_content_with_text_type(json::value& content, std::string_view text_type) {
  json::array* blocks = content.if_array();
  if (blocks == nullptr) return 0;
  std::size_t n = 0;
  for (json::value& block : *blocks) {
    const std::string_view type = type_of(block);
    if (one_of(type, kImageTypes)) {
      replace_block_with_text_marker(block, text_type, kUnsupportedImage);
      ++n;
      // The block is text now, with no content to descend into, and `type` pointed into the old
      // block, so it must not be read after the replacement.
      continue;
    }
    const bool tool_result = type == "tool_result";
    if (json::value* inner = member(block, "content")) {
      // Typed blocks go first and turn into text, so the tool walk after them does not count the
      // same images twice: a tool_result with one image block and one text block gives 1 + 0.
      n += replace_images_in_content_with_text_type(*inner, text_type);
      if (tool_result) n += strip_tool_images(*inner, text_type);
    }
  }
  return n;
}

std::size_t replace_images_in_responses_input_item(json::value& item) {
  // A bare image item becomes a bare input_text item in the same place, so the number of items
  // does not change.
  if (type_of(item) == "input_image") {
    replace_block_with_text_marker(item, "input_text", kUnsupportedImage);
    return 1;
  }
  std::size_t n = 0;
  if (json::value* content = member(item, "content")) n += replace_images_in_content_with_text_type(*content, "input_text");
  if (json::value* output = member(item, "output")) n += strip_tool_images(*output, "input_text");
  return n;
}

std::size_t strip_non_image_media_from_responses_item(json::value& item) {
  // Responses uses "output_text" in an assistant's message and "input_text" in a user's. For other
  // roles replace_other_media returns 0 without using the type.
  return replace_other_media(item, has_role(item, "assistant") ? "output_text" : "input_text");
}

std::size_t replace_images_in_body(json::value& body) {
  std::size_t n = 0;
  if (json::value* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
    for (json::value& m : messages->get_array()) {
      json::value* content = member(m, "content");
      if (content == nullptr) continue;
      n += replace_images_in_content_with_text_type(*content, "text");
      if (has_role(m, "tool")) n += strip_tool_images(*content, "text");
    }
  }
  if (json::value* input = member(body, "input")) {
    each_input_item(*input, [&](json::value& item) { n += replace_images_in_responses_input_item(item); });
  }
  if (json::value* contents = member(body, "contents"); contents != nullptr && contents->is_array()) {
    for (json::value& c : contents->get_array()) {
      json::value* parts = member(c, "parts");
      if (parts == nullptr || !parts->is_array()) continue;
      for (json::value& part : parts->get_array()) {
        if (gemini_media_payload_is_image(object_at(part, "inlineData", "inline_data")) ||
            gemini_media_payload_is_image(object_at(part, "fileData", "file_data"))) {
          // A Gemini part is told by its key, not by a type, so the whole part gives way to a lone
          // "text".
          part = json::object{{"text", kUnsupportedImage}};
          ++n;
          continue;
        }
        // `either` returns a const pointer, so the lookup is written out here to get a mutable
        // one, with the same order of spellings.
        json::value* response = member(part, "functionResponse");
        if (response == nullptr) response = member(part, "function_response");
        json::value* inner = response != nullptr ? member(*response, "parts") : nullptr;
        if (inner == nullptr || !inner->is_array()) continue;
        json::array& list = inner->get_array();
        // Images in a function response are removed, not replaced, and a nested part with an image
        // anywhere inside goes as a whole. With parts image, text, image the text is kept,
        // `removed` is 2 and the count rises by 2.
        const auto kept = std::remove_if(list.begin(), list.end(), gemini_part_has_image);
        const auto removed = static_cast<std::size_t>(list.end() - kept);
        if (removed == 0) continue;
        list.erase(kept, list.end());
        n += removed;
        // The note goes into the function's own result. If "response" is missing or not an object,
        // the images are removed without a note.
        if (json::value* note = member(*response, "response"); note != nullptr && note->is_object()) {
          note->get_object()["vevodaz_media"] = kUnsupportedImage;
        }
      }
    }
  }
  return n;
}

std::size_t replace_images_for_text_only_model(json::value& body, const json::value& settings, bool use_builtin_list) {
  // Both searches run before the edits, and a body without media returns with no capability
  // lookup.
  const bool images = contains_image_blocks(body);
  const bool others = contains_other_media(body);
  if (!images && !others) return 0;
  // Outer whitespace is trimmed, so " m1 " is looked up as "m1". A missing or non-string model
  // becomes an empty name and is still looked up.
  const json::value* model_value = member(body, "model");
  const std::string model(model_value != nullptr && model_value->is_string()
                              ? trim_unicode_whitespace(model_value->get_string())
                              : std::string_view());
  // Images go when image input is `Unsupported`, other media when the model is text-only; another
  // answer leaves them in place. Both questions are settled before the body is edited.
  const bool replace_images =
      images && model_capabilities::image_input_capability_from_settings(settings, model, use_builtin_list) ==
                    model_capabilities::ImageInputCapability::Unsupported;
  const bool strip_others =
      others && model_capabilities::is_text_only_model_from_settings(settings, model, use_builtin_list);
  std::size_t n = 0;
  if (replace_images) n += replace_images_in_body(body);
  if (strip_others) {
    if (json::value* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
      for (json::value& m : messages->get_array()) n += replace_other_media(m, "text");
    }
    if (json::value* input = member(body, "input")) {
      each_input_item(*input, [&](json::value& item) { n += strip_non_image_media_from_responses_item(item); });
    }
  }
  return n;
}

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

std::string rejection_text(const std::string& body) {
  auto parsed = formats::json::parse(body);
  if (!parsed) return body;
  // The first string found wins. "/error" is a string in some answers and an object in others; as
  // an object it is passed over. {"error":"media"} gives "media".
  for (std::string_view pointer : {"/error/message", "/message", "/detail", "/error"}) {
    boost::system::error_code ec;
    const json::value* found = parsed->find_pointer(pointer, ec);
    if (found != nullptr && found->is_string()) return std::string(found->get_string());
  }
  // With no message in the known places the whole document is searched, so
  // {"error":{"code":"vision","reason":"unsupported"}} still yields both a media word and a
  // refusal.
  return formats::json::value_to_compact_text(*parsed);
}

}  // namespace

bool is_unsupported_image_error(const ProxyError& error) {
  if (error.kind() != ProxyError::Kind::UpstreamError || !error.upstream_body()) return false;
  const std::uint16_t status = error.upstream_status();
  // The wording counts only with these statuses: a 500 saying that image input is not supported
  // gives false.
  if (status != 400 && status != 404 && status != 415 && status != 422 && status != 501) return false;
  std::string text = rejection_text(*error.upstream_body());
  // Lowers ASCII letters and leaves the bytes of other UTF-8 characters alone, which the Chinese
  // phrases below rely on. The phrases in this function must be lower case, or they cannot match.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A 404 has many other causes, so just this phrase is accepted; "image input is not supported"
  // with 404 gives false.
  if (status == 404) return contains(text, "no endpoints found that support image input");
  // These phrases are enough by themselves. "model only supports text" has no word from
  // kMediaWords, so the paired test at the end would miss it.
  if (contains(text, "only support text") || contains(text, "only supports text") ||
      (contains(text, "content.type 参数非法") && contains(text, "取值范围 ['text']"))) {
    return true;
  }
  constexpr std::array<std::string_view, 8> kMediaWords{"image",    "vision",     "multimodal", "multi-modal",
                                                        "modality", "modalities", "media",      "attachment"};
  constexpr std::array<std::string_view, 18> kRefusals{
      "unsupported",          "not supported",        "does not support",          "doesn't support",
      "do not support",       "don't support",        "text only",                 "text-only",
      "invalid content type", "invalid message content", "unknown variant",        "unknown content type",
      "unrecognized content type", "cannot process",  "cannot handle",             "can't process",
      "can't handle",         "unable to process"};
  // Needs one entry from each list, as a substring anywhere in the text. "Unsupported parameter:
  // top_k" has a refusal but no media word, and "media" alone has no refusal; both give false.
  return contains_any(text, kMediaWords) && contains_any(text, kRefusals);
}

}  // namespace vevodaz::proxy::media_sanitizer
