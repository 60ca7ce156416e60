// What the main window lets its page do: which bridge messages count as our own page's, and where
// the window may navigate. Pure functions over texts, so that the window's signal handlers stay thin.
//
//   auto call = page::read_call(message_text, token, webkit_web_view_get_uri(view), "main");
//   if (!call) respond({false, "invalid message"});
//   else handler.dispatch(call->cmd, call->args, call->caller, respond);
//
//   switch (page::navigation_verdict(uri)) {
//     case page::Navigation::Allow: break;                              // our own pages
//     case page::Navigation::OpenOutside: ignore(); opener(uri); break; // http(s): the system browser
//     case page::Navigation::Refuse: ignore(); break;                   // anything else
//   }
//
// A message is our page's only when both hold: it carries this window's token, which only the
// bridge script knows (injected into our own top frame, never into a sub-frame or another site),
// and the view shows our embedded origin at its top level. Neither alone is enough: the token would
// travel with a page that somehow kept it after the view left our origin, and a frame without the
// bridge (a sub-frame, or a page the view was made to show) can post to the message handler too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "desktop/access_list.h"

namespace vevodaz::desktop::page {

// True for "vantrel-app://localhost" and every address below it; false for none (nullptr).
bool is_our_page(const char* uri);
bool is_our_page(std::string_view uri);

struct Call {
  std::string cmd;
  boost::json::value args;  // {} when the message had none
  access::Caller caller;    // embedded_origin only for our own page, see above
};

// Reads one bridge message {"token","cmd","args"}; none when it is not a call at all (the window
// answers "invalid message"). `page_uri` is the address the view shows at its top level.
std::optional<Call> read_call(std::string_view message, std::string_view token, const char* page_uri,
                              std::string_view window_label);

enum class Navigation {
  Allow,        // our embedded origin, or an empty document (about:blank, about:srcdoc)
  OpenOutside,  // http or https: the window stays, the address goes to the system's opener
  Refuse,       // anything else: the window stays and nothing is opened
};

// Where a navigation of the window to `uri` may go. The window never shows another site: a remote
// page in it would sit next to the message handler.
Navigation navigation_verdict(std::string_view uri);

}  // namespace vevodaz::desktop::page
