// CommandHandler: every call the page makes through the bridge, by name: the application's seven
// commands and the module commands the access list grants (events, deep link, opener, HTTP, the
// application's name and version).
//
//   CommandHandler handler(deps);
//   handler.dispatch("credential_read", args, caller, [](CommandHandler::Reply r) { send_to_page(r); });
//
// The caller must be our embedded page in the main window; anything else is refused with the access
// list's text. Credential commands answer before `dispatch` returns (on the UI thread); tool-access
// commands and HTTP sends answer later from a pool thread, so `respond` must be safe to call from
// any thread. Malformed arguments get the framework's "invalid args ..." texts; unknown names
// "Command <name> not found". Nothing here throws to the caller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "desktop/access_list.h"
#include "desktop/credential_store.h"
#include "desktop/deep_link.h"
#include "desktop/http_plugin.h"
#include "desktop/opener.h"
#include "desktop/tessary.h"

namespace vevodaz::desktop {

class CommandHandler {
 public:
  struct Reply {
    bool ok = true;
    boost::json::value value;  // the answer, or the rejection's payload
  };
  using Respond = std::function<void(Reply)>;
  // Delivers an event the page emitted to the page's own listeners.
  using EmitToPage = std::function<void(std::string_view event, const boost::json::value& payload)>;

  struct Deps {
    CredentialStore credentials;
    std::shared_ptr<TessaryPort> port;
    tessary::BlockingPool* tool_pool;
    HttpPlugin* http;
    DeepLinks* deep_links;
    const Opener* opener;
    EmitToPage emit;
  };

  explicit CommandHandler(Deps deps) : deps_(std::move(deps)) {}

  // The port exists only after start-up opened it; calls before that find it empty.
  void set_port(std::shared_ptr<TessaryPort> port) { deps_.port = std::move(port); }

  void dispatch(std::string_view command, const boost::json::value& args, const access::Caller& caller,
                Respond respond);

 private:
  void credential_command(std::string_view command, const boost::json::value& args, const Respond& respond);
  void tool_command(std::string_view command, const boost::json::value& args, Respond respond);
  void module_command(std::string_view command, const boost::json::value& args, Respond respond);

  Deps deps_;
  std::atomic<std::uint32_t> next_event_id_{1};
};

// Event names: letters, digits, "-", "/", ":" and "_" only.
bool valid_event_name(std::string_view name);

}  // namespace vevodaz::desktop
