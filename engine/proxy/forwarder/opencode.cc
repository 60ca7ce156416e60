#include "engine/proxy/forwarder/opencode.h"

#include <array>

#include <boost/json/value.hpp>
#include <openssl/sha.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/forwarder/headers.h"

namespace vevodaz::proxy::forwarder {
namespace {

constexpr std::array<std::string_view, 4> kNativeSessionHeaders = {"x-claude-code-session-id", "session-id",
                                                                   "session_id", "x-session-id"};

}  // namespace

bool is_opencode_upstream(std::optional<std::string_view> authority) {
  if (!authority) return false;
  std::string_view host = *authority;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string folded = lower_ascii(host);
  if (folded == kOpenCodeDomain) return true;
  return folded.size() > kOpenCodeDomain.size() && folded.ends_with(kOpenCodeDomain) &&
         folded[folded.size() - kOpenCodeDomain.size() - 1] == '.';
}

std::optional<std::string> native_session_header(const HeaderMap& client_headers) {
  for (std::string_view name : kNativeSessionHeaders) {
    auto value = client_headers.get(name);
    if (!value || !is_readable_header_text(*value)) continue;
    std::string_view trimmed = trim_unicode_whitespace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> pick_opencode_session(std::optional<std::string_view> first,
                                                 std::optional<std::string_view> second,
                                                 std::optional<std::string_view> third, std::string_view fallback) {
  for (std::optional<std::string_view> candidate : {first, second, third, std::optional<std::string_view>(fallback)}) {
    if (!candidate) continue;
    std::string_view trimmed = trim_unicode_whitespace(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> conversation_fingerprint(const boost::json::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  // The compact text of "system" then of the first user message, members in the order sent. A
  // value that cannot be written (a non-finite number, which no parsed body holds) adds nothing.
  std::string text;
  const auto* system = object->if_contains("system");
  if (system != nullptr) (void)formats::json::append_compact(text, *system);
  const boost::json::value* first_user = nullptr;
  if (const auto* messages = object->if_contains("messages"); messages && messages->is_array()) {
    for (const auto& message : messages->get_array()) {
      const auto* m = message.if_object();
      if (m == nullptr) continue;
      if (const auto* role = m->if_contains("role"); role && role->is_string() && role->get_string() == "user") {
        first_user = &message;
        break;
      }
    }
  }
  if (system == nullptr && first_user == nullptr) return std::nullopt;
  if (first_user != nullptr) (void)formats::json::append_compact(text, *first_user);

  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fingerprint = "qrvl-";
  for (std::size_t i = 0; i < 16; ++i) {
    fingerprint.push_back(kHex[digest[i] >> 4]);
    fingerprint.push_back(kHex[digest[i] & 0xF]);
  }
  return fingerprint;
}

}  // namespace vevodaz::proxy::forwarder
