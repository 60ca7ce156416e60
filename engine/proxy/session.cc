#include "engine/proxy/session.h"

#include <algorithm>
#include <span>

#include <boost/json/value.hpp>

#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::session {
namespace {

bool header_value_counts(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The first value of `name` that passes the byte test (a later duplicate is not consulted, as a
// header map lookup answers with the first value).
std::optional<std::string_view> counted_header(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !header_value_counts(*value)) return std::nullopt;
  return value;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

SessionId generated() { return {new_uuid_v4(), false, SessionIdSource::Generated}; }

SessionId prefixed(std::string_view prefix, std::string_view value, SessionIdSource source) {
  std::string id;
  id.reserve(prefix.size() + 1 + value.size());
  id.append(prefix).append("_").append(value);
  return {std::move(id), true, source};
}

}  // namespace

std::string_view source_name(SessionIdSource source) {
  switch (source) {
    case SessionIdSource::MetadataUserId: return "MetadataUserId";
    case SessionIdSource::MetadataSessionId: return "MetadataSessionId";
    case SessionIdSource::Header: return "Header";
    case SessionIdSource::Generated: return "Generated";
  }
  return "Generated";
}

std::optional<std::string> parse_session_from_user_id(std::string_view user_id) {
  const std::string_view trimmed = trim_unicode_whitespace(user_id);
  if (!trimmed.empty() && trimmed.front() == '{') {
    auto parsed = formats::json::parse(trimmed);
    if (!parsed) return std::nullopt;
    const auto* session = member(*parsed, "session_id");
    if (session == nullptr || !session->is_string()) return std::nullopt;
    const std::string_view text = trim_unicode_whitespace(session->get_string());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  constexpr std::string_view kMarker = "_session_";
  const std::size_t at = user_id.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = user_id.substr(at + kMarker.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<SessionId> extract_from_metadata(const boost::json::value& body) {
  const auto* metadata = member(body, "metadata");
  if (metadata == nullptr) return std::nullopt;
  if (const auto* user_id = member(*metadata, "user_id"); user_id != nullptr && user_id->is_string()) {
    if (auto session = parse_session_from_user_id(user_id->get_string())) {
      return SessionId{std::move(*session), true, SessionIdSource::MetadataUserId};
    }
  }
  if (const auto* session = member(*metadata, "session_id");
      session != nullptr && session->is_string() && !session->get_string().empty()) {
    return SessionId{std::string(session->get_string()), true, SessionIdSource::MetadataSessionId};
  }
  return std::nullopt;
}

SessionId extract_session_id(const HeaderMap& headers, const boost::json::value& body, std::string_view app_name) {
  if (app_name == "claude" || app_name == "claude-desktop") {
    for (std::string_view name : {"x-claude-code-session-id", "claude-code-session-id"}) {
      if (auto value = counted_header(headers, name)) return {std::string(*value), true, SessionIdSource::Header};
    }
    if (auto session = extract_from_metadata(body)) return std::move(*session);
    return generated();
  }
  if (app_name == "codex" || app_name == "grokbuild") {
    static constexpr std::string_view kCodexHeaders[] = {"session_id", "x-session-id", "session-id", "thread-id"};
    static constexpr std::string_view kGrokHeaders[] = {"x-grok-conv-id", "x-grok-session-id"};
    const bool codex = app_name == "codex";
    const std::span<const std::string_view> names =
        codex ? std::span<const std::string_view>(kCodexHeaders) : std::span<const std::string_view>(kGrokHeaders);
    for (std::string_view name : names) {
      auto value = counted_header(headers, name);
      if (!value) continue;
      const std::string_view trimmed = trim_unicode_whitespace(*value);
      if (trimmed.size() > 20) return prefixed(app_name, trimmed, SessionIdSource::Header);
    }
    if (const auto* metadata = member(body, "metadata")) {
      if (const auto* session = member(*metadata, "session_id"); session != nullptr && session->is_string()) {
        const std::string_view trimmed = trim_unicode_whitespace(session->get_string());
        if (trimmed.size() >= 11) return prefixed(app_name, trimmed, SessionIdSource::MetadataSessionId);
      }
    }
  }
  if (auto session = extract_from_metadata(body)) return std::move(*session);
  return generated();
}

}  // namespace vevodaz::proxy::session
