#include "desktop/app_config.h"

#include <fmt/format.h>

#include "desktop/embedded_assets.h"

namespace vevodaz::desktop {

std::string_view bundle_id() { return VANTREL_BUNDLE_ID; }
std::string_view signin_host() { return VANTREL_SIGNIN_HOST; }
std::string_view console_host() { return VANTREL_CONSOLE_HOST; }
std::string_view web_host() { return VANTREL_WEB_HOST; }
std::string_view configured_opener() { return VANTREL_OPENER; }

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  const std::string console = fmt::format("https://{}", console_host());
  std::string script_src = "'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  return fmt::format(
      "default-src 'self'; "
      "img-src 'self' data: blob: https://{0}/vrnq-images/ {1}/vrnq-images/ {1}/vrnq-videos/; "
      "media-src 'self' {1}/vrnq-images/ {1}/vrnq-videos/; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src {2}; "
      "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:5173 https:",
      web_host(), console, script_src);
}

AppContext build_app_context() { return AppContext{content_security_policy(assets::script_hashes())}; }

}  // namespace vevodaz::desktop
