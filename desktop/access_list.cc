/*
 * Decides which commands a page may call and which URLs it may fetch or open. check() tests a
 * command against two fixed tables: the module grants, flattened into sorted full names, and the
 * application's own commands. http_url_allowed() first passes the address through
 * normalise_http_url() and compares only the result with the scopes, while opener_url_allowed()
 * looks at little more than the scheme. The tables don't change once built, and the refusal
 * helpers only format text, so the answers depend on the arguments and the configured hosts alone.
 */
#include "desktop/access_list.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "desktop/app_config.h"

namespace vevodaz::desktop::access {

namespace {

// A new application command has to be added here as well: check() doesn't refuse a name that is in
// neither table, so one left out would get past it for any caller. The array size must follow the
// list.
constexpr std::array<std::string_view, 7> kAppCommands = {
    "credential_store_available", "credential_read",        "credential_write",    "credential_delete",
    "tessary_tool_statuses",      "tessary_apply_import",   "tessary_disconnect"};

struct ModuleGrant {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// A module command absent from this table is refused even to the main window. Order doesn't matter
// here, because allowed_module_commands() sorts the full names.
const std::vector<ModuleGrant>& grants() {
  static const std::vector<ModuleGrant> kGrants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return kGrants;
}

// Scheme and host are compared exactly with a normalised URL, so they must be lower case, and a
// default port must be written as "".
struct HttpScope {
  std::string_view scheme;
  std::string host;
  std::string_view port;  // "" for the scheme's default
  std::string_view path_prefix;
};

// The console prefixes end in a slash so that they match whole segments: "/api/v1/" admits
// "/api/v1/logout" but neither "/api/v1" nor "/api/v10/x".
std::vector<HttpScope> http_scopes() {
  return {
      {"http", "127.0.0.1", "8080", "/"},
      {"http", "127.0.0.1", "3010", "/"},
      {"http", "127.0.0.1", "3001", "/"},
      {"https", std::string(signin_host()), "", "/"},
      {"https", std::string(console_host()), "", "/api/v1/"},
      {"https", std::string(console_host()), "", "/model-gateway/"},
  };
}

}  // namespace

const std::vector<std::string>& allowed_module_commands() {
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> out;
    for (const auto& g : grants())
      for (auto c : g.commands) out.push_back(fmt::format("plugin:{}|{}", g.module, c));
    // check() uses a binary search on this list, which gives wrong answers if the order is lost.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return kAll;
}

bool is_app_command(std::string_view command) {
  return std::find(kAppCommands.begin(), kAppCommands.end(), command) != kAppCommands.end();
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string scope_refusal(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

std::optional<std::string> check(std::string_view command, const Caller& caller) {
  // Both conditions must hold: a remote page in the main window fails, and so does an embedded
  // page in another window.
  const bool trusted = caller.embedded_origin && caller.window_label == kMainWindowLabel;
  if (command.starts_with("plugin:")) {
    const auto& all = allowed_module_commands();
    bool granted = std::binary_search(all.begin(), all.end(), command);
    // An unlisted command and a caller without the right to it get the same text, so the reply
    // doesn't tell the page which it was.
    if (!granted || !trusted) return acl_refusal(command);
    return std::nullopt;
  }
  if (is_app_command(command) && !trusted) return acl_refusal(command);
  return std::nullopt;
}

std::optional<std::string> normalise_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  // An encoded ".", "/" or "\\" in the path could be read as a dot segment or a separator further
  // down the line (by the normaliser itself, or by a server); no address of ours needs one.
  std::string raw_path(parsed->encoded_path());
  // Lower-casing lets one spelling of each escape cover "%2E" and "%2e". Only this copy changes;
  // the URL built below keeps the case of its path.
  std::transform(raw_path.begin(), raw_path.end(), raw_path.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view bad : {"%2e", "%2f", "%5c"})
    if (raw_path.find(bad) != std::string::npos) return std::nullopt;
  boost::urls::url u(*parsed);
  // Resolves dot segments before any prefix is compared: "/api/v1/../../admin" becomes "/admin",
  // which no console scope matches.
  u.normalize();
  std::string scheme(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // Makes an explicit default port equal to an absent one, so https with ":443" matches a scope
  // whose port is "".
  if ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443")) u.remove_port();
  if (u.encoded_path().empty()) u.set_encoded_path("/");
  u.remove_fragment();
  return std::string(u.buffer());
}

bool http_url_allowed(std::string_view text) {
  auto norm = normalise_http_url(text);
  if (!norm) return false;
  // This view points into norm, which must outlive it.
  boost::urls::url_view u(*norm);
  // Credentials before the host are refused even when the host itself is on the list.
  if (u.has_userinfo()) return false;
  for (const auto& s : http_scopes()) {
    if (u.scheme() != s.scheme) continue;
    if (u.host_type() == boost::urls::host_type::ipv6) continue;
    // The whole host must be equal; a suffix or prefix test would let in a longer name that merely
    // contains ours.
    if (std::string(u.encoded_host()) != s.host) continue;
    if (u.port() != s.port) continue;
    if (!std::string_view(u.encoded_path()).starts_with(s.path_prefix)) continue;
    return true;
  }
  return false;
}

// Unlike the HTTP list, this accepts any host. A relative address fails at the parse, since an
// absolute URI needs a scheme.
bool opener_url_allowed(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // These two carry no host, so the scheme alone decides; http and https must also name one.
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return parsed->has_authority() && !parsed->encoded_host().empty();
  return false;
}

}  // namespace vevodaz::desktop::access
