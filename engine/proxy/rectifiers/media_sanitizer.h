// The media sanitizer: finds images and other media in a request body and replaces them by the
// markers "[Unsupported Image]" / "[Unsupported Media]", for models that take text only (before
// sending) and after an upstream refused images (one retry). It reads three body shapes at once by
// their top-level keys: "messages" (Anthropic Messages, Chat Completions), "input" (Responses) and
// "contents" (Gemini); media inside tool outputs go through tool_media's walk with scope `Images`.
//
//   if (contains_image_blocks(body) && is_unsupported_image_error(error)) replace_images_in_body(copy);
//   replace_images_for_text_only_model(body, provider.settings_config, heuristic);
//
// Stateless; never fails: values of unexpected shape are left unchanged and count nothing. A
// replaced block keeps its "cache_control".
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy {
class ProxyError;
}

namespace vevodaz::proxy::media_sanitizer {

inline constexpr std::string_view kUnsupportedImage = "[Unsupported Image]";
inline constexpr std::string_view kUnsupportedMedia = "[Unsupported Media]";

// Detection.
bool contains_image_blocks(const boost::json::value& body);
bool content_has_image_blocks(const boost::json::value& content);
bool responses_input_item_has_image_blocks(const boost::json::value& item);
bool gemini_part_has_image(const boost::json::value& part);
bool gemini_media_payload_is_image(const boost::json::object* payload);
bool responses_input_item_has_non_image_media(const boost::json::value& item);

// Replacement; each returns how many pieces it replaced.
std::size_t replace_images_in_body(boost::json::value& body);
std::size_t replace_images_in_content_with_text_type(boost::json::value& content, std::string_view text_type);
std::size_t replace_images_in_responses_input_item(boost::json::value& item);
void replace_block_with_text_marker(boost::json::value& block, std::string_view text_type, std::string_view marker);
std::size_t strip_non_image_media_from_responses_item(boost::json::value& item);

// Prevention: replaces images when the model cannot take them and other media when the model is
// text-only, as the provider's `settings` say (or, with `use_builtin_list`, the built-in list).
std::size_t replace_images_for_text_only_model(boost::json::value& body, const boost::json::value& settings,
                                               bool use_builtin_list);

// Whether an upstream rejection (400, 404, 415, 422 or 501 with a body) says the model does not
// take images.
bool is_unsupported_image_error(const ProxyError& error);

}  // namespace vevodaz::proxy::media_sanitizer
