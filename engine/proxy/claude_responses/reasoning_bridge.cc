/*
 * Packs a reasoning item into a text that fits in a thinking block, and unpacks it again. Outward,
 * the type is checked, the summary is collected as the visible thinking text, and encode_sanitised
 * builds the signature. Inward, the block's type picks the member to read, and the decoder undoes
 * the encoding step by step. Both directions go through one list of carried members, so the rest
 * of an item is dropped.
 */
#include "engine/proxy/claude_responses/reasoning_bridge.h"

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"

namespace vevodaz::proxy::providers::reasoning_bridge {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;
using formats::text::Base64Padding;

// True also means that the value is an object; callers rely on this when they call get_object()
// without a further test.
bool is_reasoning(const json::value& item) {
  const json::object* object = item.if_object();
  if (object == nullptr) return false;
  const json::value* type = object->if_contains("type");
  return type != nullptr && type->is_string() && type->get_string() == "reasoning";
}

// This order becomes the order of members in the signature's JSON and in the rebuilt objects, so
// changing it changes the signature of the same item. Decoding looks members up by name and
// accepts them in any order.
constexpr std::string_view kCarriedMembers[] = {"type", "id", "summary", "encrypted_content"};

// The signature of the sanitised form of `item`, written straight from the item's own members (the
// encrypted content is often tens of kilobytes: no copy of it is made).
std::optional<std::string> encode_sanitised(const json::object& item) {
  std::string text = "{";
  if (const json::value* encrypted = item.if_contains("encrypted_content"); encrypted && encrypted->is_string()) {
    // Reserving up front avoids repeated regrowth while the content is appended; a longer text
    // still grows as needed.
    text.reserve(encrypted->get_string().size() + 256);
  }
  for (std::string_view key : kCarriedMembers) {
    const json::value* v = item.if_contains(key);
    // An absent member is skipped, but one present with null is written, so null survives the
    // round trip.
    if (v == nullptr) continue;
    // A size above 1 means that something follows the "{", so the first member found gets no comma
    // even when earlier keys are absent.
    if (text.size() > 1) text.push_back(',');
    formats::json::append_string_literal(text, key);
    text.push_back(':');
    // A failed write may leave half a value in the text, so the whole signature is given up.
    if (!formats::json::append_compact(text, *v)) return std::nullopt;
  }
  text.push_back('}');
  std::string out(kSignaturePrefix);
  // Alphabet and padding must agree with those decode_openai_reasoning_item demands, or no
  // signature would come back.
  out += formats::text::base64_encode(text, Base64Alphabet::kUrlSafe, /*pad=*/false);
  return out;
}

}  // namespace

std::string reasoning_summary_text(const json::value& item) {
  std::string out;
  const json::object* object = item.if_object();
  const json::value* summary = object == nullptr ? nullptr : object->if_contains("summary");
  if (summary == nullptr || !summary->is_array()) return out;
  // Unsuitable entries are passed over without ending the loop: "a", an entry of type "other",
  // then "b" gives "ab".
  for (const json::value& entry : summary->get_array()) {
    const json::object* e = entry.if_object();
    if (e == nullptr) continue;
    const json::value* type = e->if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->get_string() != "summary_text" && type->get_string() != "reasoning_text") continue;
    const json::value* text = e->if_contains("text");
    if (text != nullptr && text->is_string()) out.append(text->get_string());
  }
  return out;
}

json::object sanitize_reasoning_item(const json::value& item) {
  json::object out;
  const json::object* object = item.if_object();
  if (object == nullptr) return out;
  for (std::string_view key : kCarriedMembers) {
    // The item is const and stays with the caller, so values are copied here, where the decoder
    // can move them.
    if (const json::value* v = object->if_contains(key)) out[key] = *v;
  }
  return out;
}

std::optional<std::string> encode_openai_reasoning_item(const json::value& item) {
  if (!is_reasoning(item)) return std::nullopt;
  return encode_sanitised(item.get_object());
}

std::optional<json::object> decode_openai_reasoning_item(std::string_view signature) {
  if (!signature.starts_with(kSignaturePrefix)) return std::nullopt;
  signature.remove_prefix(kSignaturePrefix.size());
  auto bytes = formats::text::base64_decode(signature, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
  if (!bytes) return std::nullopt;
  auto value = formats::json::parse(*bytes);
  // Valid JSON may still be of another type or no object at all; this test also makes the
  // get_object() below valid.
  if (!value || !is_reasoning(*value)) return std::nullopt;
  // The decoded object is ours: its members move into the sanitised one.
  json::object& decoded = value->get_object();
  json::object out;
  for (std::string_view key : kCarriedMembers) {
    if (json::value* v = decoded.if_contains(key)) out[key] = std::move(*v);
  }
  return out;
}

std::optional<json::object> anthropic_block_from_openai_reasoning_item(const json::value& item) {
  if (!is_reasoning(item)) return std::nullopt;
  std::string summary = reasoning_summary_text(item);
  const json::value* encrypted = item.get_object().if_contains("encrypted_content");
  json::object block;
  block["type"] = "thinking";
  // An empty or non-string value counts as no encrypted content and falls through to the unsigned
  // block.
  if (encrypted != nullptr && encrypted->is_string() && !encrypted->get_string().empty()) {
    auto signature = encode_sanitised(item.get_object());
    // There is no fall back to an unsigned block when encoding fails, even if a summary exists.
    if (!signature) return std::nullopt;
    block["thinking"] = std::move(summary);
    block["signature"] = std::move(*signature);
    return block;
  }
  // Without a signature the summary is all the block could hold. Such a block gives no item when
  // it is sent back.
  if (summary.empty()) return std::nullopt;
  block["thinking"] = std::move(summary);
  return block;
}

std::optional<json::object> openai_reasoning_item_from_anthropic_block(const json::value& block) {
  const json::object* object = block.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  std::string_view member;
  if (type->get_string() == "thinking") {
    // The member is tied to the block's type: a thinking block that has the text under "data"
    // gives nothing.
    member = "signature";
  } else if (type->get_string() == "redacted_thinking") {
    member = "data";
  } else {
    return std::nullopt;
  }
  const json::value* carried = object->if_contains(member);
  if (carried == nullptr || !carried->is_string()) return std::nullopt;
  // Signatures without the bridge's prefix are turned away by the decoder, so they need no test
  // here.
  return decode_openai_reasoning_item(carried->get_string());
}

}  // namespace vevodaz::proxy::providers::reasoning_bridge
