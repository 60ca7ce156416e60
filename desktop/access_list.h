// The page's access list: which module commands ("plugin:<module>|<command>") a page may call, and
// the URL scopes of the HTTP and opener modules.
//
//   Caller caller{.window_label = "main", .embedded_origin = true};
//   if (auto refusal = access::check(cmd, caller)) reply_error(*refusal);  // "Command x not allowed by ACL"
//   if (!access::http_url_allowed(url)) reply_error(access::scope_refusal(url));
//
// Only pages served from our embedded files, in the main window, may call anything; that holds for
// the application's own seven commands as well, so a remote page loaded into the view can neither
// read the stored tokens nor write tool files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::desktop::access {

struct Caller {
  std::string window_label;
  bool embedded_origin = false;  // the page was served from our asset scheme
};

// The module commands the grant allows, full names, sorted.
const std::vector<std::string>& allowed_module_commands();

// The application's own commands, matched by exact name.
bool is_app_command(std::string_view command);

// None when the call may go ahead; otherwise the refusal text "Command <command> not allowed by ACL".
// A name that is neither an application command nor a module command is not refused here (the
// dispatcher answers it as not found).
std::optional<std::string> check(std::string_view command, const Caller& caller);

// "Command <command> not allowed by ACL"
std::string acl_refusal(std::string_view command);
// "Command <command> not found"
std::string not_found(std::string_view command);

// The HTTP allow list: http://127.0.0.1 on ports 8080, 3010, 3001; https on the sign-in host; the
// console host under "/api/v1/" and "/model-gateway/". The URL is normalised first (scheme and host
// case, default port, dot segments), so no spelling of a URL reaches outside the list.
bool http_url_allowed(std::string_view url);
// The normalised form of an absolute http(s) URL as it will be requested; none when it does not parse.
std::optional<std::string> normalise_http_url(std::string_view url);
// The opener's scope: mailto:, tel:, http:// and https:// addresses.
bool opener_url_allowed(std::string_view url);
// "url not allowed on the configured scope: <url>"
std::string scope_refusal(std::string_view url);

}  // namespace vevodaz::desktop::access
