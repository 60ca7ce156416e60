/*
 * Builds the function names sent to a Chat upstream and reads names out of tool declarations. Both
 * builders end a name with a digest taken from the full, uncut identity, so tools whose visible
 * parts are cut to the same text still differ. One cuts by bytes and leaves characters as they
 * are; the other cuts by characters and replaces what the name may not hold.
 */
#include "engine/proxy/codex_chat/tool_names.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// "__" and 16 hex digits.
constexpr std::size_t kDigestSuffixBytes = 18;

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the character starting at `at`: a lead byte with the continuation bytes that
// follow it (at most three); a stray continuation or an ASCII byte alone.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0xC0) return 1;
  std::size_t length = 1;
  while (length < 4 && at + length < text.size() && is_continuation(text[at + length])) ++length;
  return length;
}

bool kept_in_chat_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string short_hash(std::string_view text) {
  return json_canonical::short_digest_hex(json_canonical::sha256_digest(text));
}

}  // namespace

std::string flatten_namespace_tool_name(std::string_view namespace_name, std::string_view name) {
  std::string joined;
  joined.reserve(namespace_name.size() + 2 + name.size());
  joined.append(namespace_name).append("__").append(name);
  if (joined.size() <= kMaxChatToolNameBytes) return joined;
  // Must be taken before the resize below, or long names with the same first 46 bytes would get
  // the same digest.
  const std::string digest = short_hash(joined);
  // Starts at 64 - 18 = 46 and steps back while the first dropped byte is a continuation. If byte
  // 46 is the second half of a two-byte character, 45 bytes stay and the result has 63.
  std::size_t cut = kMaxChatToolNameBytes - kDigestSuffixBytes;
  while (cut > 0 && is_continuation(joined[cut])) --cut;
  joined.resize(cut);
  return joined.append("__").append(digest);
}

std::string disambiguated_chat_tool_name(std::optional<std::string_view> namespace_name, std::string_view name,
                                         std::uint64_t ordinal) {
  std::string visible;
  std::string key;
  if (namespace_name) {
    visible.append(*namespace_name).append("__").append(name);
    // The length keeps the parts apart: "a" with "b:c" gives "1:a:b:c", while "a:b" with "c" gives
    // "3:a:b:c".
    key.append(std::to_string(namespace_name->size())).append(":").append(*namespace_name).append(":").append(name);
  } else {
    visible.append(name);
    key.append("none::").append(name);
  }
  std::string suffix = "__" + short_hash(key);
  if (ordinal != 0) suffix.append("_").append(std::to_string(ordinal));
  // Ordinal 0 leaves 46 characters and ordinal 1 leaves 44, as "_1" lengthens the suffix.
  const std::size_t budget = suffix.size() < kMaxChatToolNameBytes ? kMaxChatToolNameBytes - suffix.size() : 0;

  std::string out;
  out.reserve(budget + suffix.size());
  // Each character adds one byte to the output, whatever its length in the input, so counting
  // characters also keeps the byte limit.
  for (std::size_t at = 0, taken = 0; at < visible.size() && taken < budget; ++taken) {
    const std::size_t length = character_length(visible, at);
    out.push_back(length == 1 && kept_in_chat_name(visible[at]) ? visible[at] : '_');
    at += length;
  }
  if (out.empty() && budget != 0) out = "t";
  return out.append(suffix);
}

std::optional<std::string> responses_tool_name(const bj::value& tool) {
  const bj::object* fields = tool.if_object();
  if (fields == nullptr) return std::nullopt;
  const bj::value* name = nullptr;
  if (const bj::value* function = fields->if_contains("function"); function != nullptr && function->is_object()) {
    name = function->get_object().if_contains("name");
  }
  // Reached with a null name when "function" is absent, is not an object or has no "name". A name
  // of the wrong type found there is not null, so it ends in no name.
  if (name == nullptr) name = fields->if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // The view points into the declaration, hence the copy on return.
  const std::string_view trimmed = trim_unicode_whitespace(name->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> normalize_tool_namespace(std::optional<std::string_view> namespace_name) {
  if (!namespace_name) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*namespace_name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
