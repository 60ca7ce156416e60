// Session identity of a proxied request: which requests downstream code treats as one
// conversation, and where that identifier came from.
//
//   auto [id, client_provided, source] = session::extract_session_id(request.headers, body, "codex");
//   // "codex_0f7c...", true, SessionIdSource::Header
//
// A header value counts only when it is non-empty and every byte is a tab or lies in 0x20..0x7E;
// anything else makes that header be skipped, never fails. Claude tools: their session headers
// (value unchanged), then the body's metadata. Codex and Grok Build: their headers (trimmed,
// longer than 20 bytes, "<tool>_" prefixed), then metadata.session_id (trimmed, at least 11
// bytes, prefixed), then the metadata rules. Every other tool: the metadata rules. Without any,
// a fresh random UUID that the client did not provide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy {
class HeaderMap;
}

namespace vevodaz::proxy::session {

enum class SessionIdSource : std::uint8_t {
  MetadataUserId = 0,
  MetadataSessionId = 1,
  Header = 2,
  Generated = 3,
};

// The variant name ("MetadataUserId", ...), as logs print it.
std::string_view source_name(SessionIdSource source);

struct SessionId {
  std::string id;
  bool client_provided = false;  // false only for a generated identifier
  SessionIdSource source = SessionIdSource::Generated;
  friend bool operator==(const SessionId&, const SessionId&) = default;
};

// The session of one request of the tool named `app_name` ("claude", "codex", ...). Never fails.
SessionId extract_session_id(const HeaderMap& headers, const boost::json::value& body, std::string_view app_name);

// The session that a body's "metadata" names: "user_id" through `parse_session_from_user_id`,
// else a non-empty "session_id" string unchanged; nothing without either.
std::optional<SessionId> extract_from_metadata(const boost::json::value& body);

// The session inside a Claude metadata user id: a JSON object text's trimmed non-empty
// "session_id", or what follows the first "_session_" of the text. Nothing otherwise.
std::optional<std::string> parse_session_from_user_id(std::string_view user_id);

}  // namespace vevodaz::proxy::session
