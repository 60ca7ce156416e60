// The OpenCode service's session header: requests to an OpenCode upstream carry
// "x-opencode-session" so that every turn of one conversation lands in one upstream session.
//
//   auto fingerprint = needs_fingerprint ? conversation_fingerprint(body) : std::nullopt;
//   auto session = pick_opencode_session(native_session_header(client), client_session, fingerprint, session_id);
//   if (session && is_valid_header_value(*session)) auth_headers.emplace_back("x-opencode-session", *session);
//
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::forwarder {

// The OpenCode service domain; its subdomains count as well.
inline constexpr std::string_view kOpenCodeDomain = "opencode.ai";
inline constexpr std::string_view kOpenCodeSessionHeader = "x-opencode-session";

// `authority` (host with optional port) is the OpenCode domain or under it, letter case ignored;
// false for none or an empty host.
bool is_opencode_upstream(std::optional<std::string_view> authority);

// The trimmed first value of "x-claude-code-session-id", "session-id", "session_id" or
// "x-session-id" (in that order) that is readable header text and not blank.
std::optional<std::string> native_session_header(const HeaderMap& client_headers);

// The first candidate that is not blank, trimmed; none when all are.
std::optional<std::string> pick_opencode_session(std::optional<std::string_view> first,
                                                 std::optional<std::string_view> second,
                                                 std::optional<std::string_view> third, std::string_view fallback);

// "qrvl-" and the first 32 hex digits of SHA-256 over the compact JSON of "system" (when present)
// followed by that of the first "user" message; none when the body has neither.
std::optional<std::string> conversation_fingerprint(const boost::json::value& body);

}  // namespace vevodaz::proxy::forwarder
