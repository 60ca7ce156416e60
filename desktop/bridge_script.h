// The script every page of ours gets before its own scripts run: `window.__VANTREL_HOST__` (its
// presence tells the page it runs inside the desktop host) and the link handling that sends
// external links to the system's browser.
//
//   std::string js = bridge_script(token);   // injected at document start, top frame only
//
// Calls travel as {"token","cmd","args"} JSON texts to the "vantrel" message handler; the answer is
// {"ok":true,"value":...} or {"ok":false,"error":...}, and `invoke` rejects with the error value
// exactly as the native side sent it. The token is a per-process secret that only this script
// holds: frames and pages that did not get the script cannot call the native side.
#pragma once

#include <string>
#include <string_view>

namespace vevodaz::desktop {

inline constexpr std::string_view kMessageHandlerName = "vantrel";

std::string bridge_script(std::string_view token);

// The JavaScript that delivers one host event to the page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace vevodaz::desktop
