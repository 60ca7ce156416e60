/*
 * Builds the JavaScript that links a page to the native side by filling three markers in a fixed
 * template with JSON string literals. The script leaves early unless it runs in the top frame, on
 * the expected scheme and host, with the message handler present. After that, page calls go out
 * through `invoke` as JSON text, and `listen` stores handlers under the event ids that the native
 * side answers with. Events travel the other way: `event_dispatch_script` makes a snippet that
 * calls `__dispatch`, which runs the stored handlers for that event.
 */
#include "desktop/bridge_script.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "desktop/app_config.h"

namespace vevodaz::desktop {

namespace {

// The markers stand without quotes because the inserted literals bring their own. `stringify`,
// `parse` and `post` are captured at the start, so a page that later replaces `JSON.stringify`
// does not change what `invoke` uses. A handler is stored only once the listen call is answered,
// so an event dispatched before that does not reach it. `dispatch` rethrows a handler's exception
// from a timer, which lets the remaining handlers run.
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";
  var TOKEN = @TOKEN@;
  var SCHEME = @SCHEME@;
  if (window.top !== window || location.protocol !== SCHEME + ":" || location.host !== "localhost") return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse;

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(e);
    }
    return post(text).then(function (answer) {
      var reply = parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  var listeners = new Map();
  var nextHandler = 1;
  function listen(event, handler) {
    var handlerId = nextHandler++;
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: handlerId })
      .then(function (eventId) {
        listeners.set(eventId, { event: String(event), handler: handler });
        return function () {
          if (!listeners.delete(eventId)) return;
          invoke("plugin:event|unlisten", { event: event, eventId: eventId }).catch(function () {});
        };
      });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        l.handler(payload);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  var host = {};
  Object.defineProperty(host, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(host, "listen", { value: listen, enumerable: true });
  Object.defineProperty(host, "__dispatch", { value: dispatch, enumerable: false });
  Object.freeze(host);
  Object.defineProperty(window, "__VANTREL_HOST__", { value: host, writable: false, configurable: false });

  // A primary click on a link that leaves the page (target "_blank", or Control/Shift held) goes to
  // the system's default handler, unless the page handled the click or Meta/Alt is held.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) { a = path[i]; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var scheme;
    try { scheme = new URL(a.href).protocol; } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(scheme) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: a.href }).catch(function () {});
  });
})();
)JS";

// Serializing as JSON adds the quotes and escapes, so `a"b` becomes `"a\"b"` and cannot end the
// literal early.
std::string js_string(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

// Only the first occurrence is replaced, and an absent marker leaves the text unchanged, so each
// marker must occur once in the template.
void replace(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// Later searches also run over the token already inserted, so it must not contain the text of
// another marker.
std::string bridge_script(std::string_view token) {
  std::string s(kTemplate);
  replace(s, "@TOKEN@", js_string(token));
  replace(s, "@SCHEME@", js_string(kAssetScheme));
  replace(s, "@HANDLER@", js_string(kMessageHandlerName));
  return s;
}

// The event name is quoted here, but the payload goes in as it is and must already be valid JSON.
// The event `tick` with payload `{"n":1}` ends in `h.__dispatch("tick",{"n":1})`. Where the host
// object was not set up, the snippet does nothing.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  return fmt::format(
      "(function(){{var h=window.__VANTREL_HOST__;if(h&&typeof h.__dispatch==='function')h.__dispatch({},{});}})();",
      js_string(event), payload_json);
}

}  // namespace vevodaz::desktop
