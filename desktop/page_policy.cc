/*
 * Decides from plain texts whether an address belongs to the embedded origin, what a bridge
 * message asks for, and where a navigation may go. The origin test serves both others: read_call
 * joins it with the token match to set the caller's flag, and navigation_verdict tries it before
 * parsing the address.
 */
#include "desktop/page_policy.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "desktop/app_config.h"

namespace vevodaz::desktop::page {

namespace json = boost::json;

bool is_our_page(std::string_view uri) {
  if (!uri.starts_with(kAssetOrigin)) return false;
  const std::string_view rest = uri.substr(kAssetOrigin.size());
  return rest.empty() || rest.front() == '/';
}

bool is_our_page(const char* uri) { return uri && is_our_page(std::string_view(uri)); }

std::optional<Call> read_call(std::string_view message, std::string_view token, const char* page_uri,
                              std::string_view window_label) {
  boost::system::error_code ec;
  json::value parsed = json::parse(message, ec);
  const json::object* o = ec ? nullptr : parsed.if_object();
  const json::value* cmd = o ? o->if_contains("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return std::nullopt;
  const json::value* sent_token = o->if_contains("token");
  // A mismatch still yields a Call, with the flag false. An empty expected token matches nothing,
  // not even an empty sent one.
  const bool token_ok = !token.empty() && sent_token && sent_token->is_string() && sent_token->get_string() == token;
  const json::value* args = o->if_contains("args");
  return Call{std::string(cmd->get_string()), args ? *args : json::value(json::object()),
              access::Caller{std::string(window_label), token_ok && is_our_page(page_uri)}};
}

Navigation navigation_verdict(std::string_view uri) {
  if (is_our_page(uri) || uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) return Navigation::Refuse;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->encoded_host().empty())
    return Navigation::OpenOutside;
  return Navigation::Refuse;
}

}  // namespace vevodaz::desktop::page
