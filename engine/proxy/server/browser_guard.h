// The browser guard: the first check of every request to the local proxy. A web page the user
// visits can make the browser send requests to 127.0.0.1; such requests carry an Origin header, or
// (DNS rebinding) a Host header naming the attacker's domain. Both are refused before any route.
//
//   if (auto reason = check_request(path, headers, listen_address, client_host)) refuse(*reason);
//
// "/claude-desktop/" paths may carry an Origin (Claude Desktop is a web view); their gateway token
// protects them. A listener on a non-loopback address (0.0.0.0, a LAN address) is reachable by
// other hosts anyway, so the Host rule applies only to loopback listeners.
#pragma once

#include <optional>
#include <string_view>

#include "engine/proxy/http_message.h"

namespace vevodaz::proxy {

inline constexpr std::string_view kRejectWebPages = "requests from web pages are not accepted";
inline constexpr std::string_view kRejectHost = "unexpected Host header";

// Pure. Nothing when the request may pass, else the reason (one of the two texts above):
// 1. any Origin header, unless the path starts with "/claude-desktop/";
// 2. on a loopback listener ("localhost", 127.x, ::1, ::ffff:127.x; brackets and spaces allowed),
//    a Host header that is not an IP literal, "localhost", a name ending in ".localhost", ".local"
//    or ".internal", or the client host setting (compared without case, brackets or trailing
//    dots). No Host header passes; an empty or malformed one does not.
std::optional<std::string_view> check_request(std::string_view path, const HeaderMap& headers,
                                              std::string_view listen_address,
                                              const std::optional<std::string>& client_host);

// Whether a listen address names a loopback interface, as the Host rule decides it.
bool is_loopback_listener(std::string_view listen_address);

// The guard's refusal: 403, {"error":{"type":"forbidden","message":"Vevodaz local proxy: {reason}"}}.
HttpResponse rejection_response(std::string_view reason);

}  // namespace vevodaz::proxy
