/*
 * Builds the GTK window with a WebKit view whose page comes from the embedded assets through a
 * custom URI scheme, and links that page to a CommandHandler. A page message arrives in
 * on_message, is checked against the token and the view's current address, goes to the handler,
 * and is answered by send_reply on the main thread; emit sends events the other way. Everything is
 * set up in the constructor, before open loads the first page. The GTK and WebKit callbacks get a
 * plain pointer to the MainWindow, so it must outlive them. Once the window is destroyed, view_ is
 * null and events are dropped.
 */
#include "desktop/main_window.h"

#include <libsoup/soup.h>
#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/bridge_script.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_policy.h"

namespace vevodaz::desktop {

namespace json = boost::json;

namespace {

// Gives 48 characters, two lower-case hex digits for each of 24 bytes. The padding keeps the
// length fixed: a byte of 10 becomes "0a".
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Sends the reply on the main thread; the message's script context is kept alive until then.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const CommandHandler::Reply& r) {
  // The page tells success from failure by "ok" and finds the result under one of two keys. A
  // refused message reads {"ok":false,"error":"invalid message"}.
  json::object o;
  o["ok"] = r.ok;
  o[r.ok ? "value" : "error"] = r.value;
  std::string text = json::serialize(o);
  // Only the finished text is moved to the main thread, so a handler may answer from another
  // thread without touching script objects there.
  on_main_thread([reply, context, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    // These release the references on_message took for the reply and its context. Each message
    // must therefore be answered exactly once: a second answer would use released objects, and
    // none would leak them.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace

void on_main_thread(std::function<void()> fn) {
  // GLib's C callback carries one pointer, so the function is moved to the heap and deleted by the
  // destroy notifier after it ran. On a thread that already owns the main context, GLib calls it
  // directly, so fn may have finished before this returns.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

MainWindow::MainWindow(Options options, CommandHandler* handler, OnClose on_close,
                       std::function<void()> on_destroyed)
    : options_(std::move(options)),
      handler_(handler),
      on_close_(std::move(on_close)),
      on_destroyed_(std::move(on_destroyed)),
      token_(random_token()) {
  context_ = webkit_web_context_new();
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &MainWindow::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Makes WebKit treat the page's origin as a secure one, as it does https.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&MainWindow::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // The script carries the token that on_message later compares. It is injected only into the top
  // frame and only for addresses under the asset origin, so other frames and foreign pages do not
  // receive it, and it runs before the page's own scripts.
  const std::string script = bridge_script(token_);
  const std::string allow = fmt::format("{}/*", kAssetOrigin);
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler_name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name.c_str(), nullptr);
  // The signal's detail must be the very name registered above, or the messages would not reach
  // on_message.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(&MainWindow::on_message), this);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, nullptr);
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, so they are passed here and not through setters. Automation needs both this flag
  // and the context's permission above.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(kWindowTitle).c_str());
  gtk_window_set_role(window_, "main");
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const auto& px = app_icon_rgba();
  // The pixbuf borrows the pixels and has no function to free them, so the array behind px must
  // live as long as the icon is in use. A row is kIconSize * 4 bytes: four channels of 8 bits.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
}

void MainWindow::open() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, fmt::format("{}/index.html", kAssetOrigin).c_str());
}

// False after the window is destroyed, because on_destroy clears view_.
bool MainWindow::showing_our_page() const { return view_ && page::is_our_page(webkit_web_view_get_uri(view_)); }

void MainWindow::emit(std::string_view event, const json::value& payload) {
  std::string script = event_dispatch_script(event, json::serialize(payload));
  // The page is checked when the script is about to run, not when emit is called, as the view may
  // have moved on or gone in between. An event that finds another page is dropped, not kept for
  // later.
  on_main_thread([this, script = std::move(script)] {
    if (!showing_our_page()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path stays percent-encoded, just as the page requested it. A URI that cannot be parsed
  // leaves the host empty and ends in "not found" below.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  auto file = host == "localhost" ? assets::resolve(path) : std::nullopt;
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes uses the string's memory without a copy and deletes the string when its last
  // reference goes. The stream holds its own reference, so the local one can be dropped at once.
  auto* bytes = new std::string(assets::inflate(*file));
  GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(gbytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string mime(assets::mime_type(file->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The policy goes with HTML documents only. The comparison is exact, so a type with a charset
  // added, such as "text/html; charset=utf-8", would lose the policy.
  if (mime == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", self->options_.csp.c_str());
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The handler may answer long after this callback has returned, so the reply and its context are
  // kept alive until send_reply releases them.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto respond = [reply, context](CommandHandler::Reply r) { send_reply(reply, context, r); };

  std::string text;
  // Anything but a string is passed on as empty text, so page::read_call is the one place that
  // judges a message.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto call = page::read_call(text, self->token_, self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr,
                              self->label());
  if (!call) {
    respond({false, json::string("invalid message")});
    // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
    return TRUE;
  }
  self->handler_->dispatch(call->cmd, call->args, call->caller, respond);
  return TRUE;
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 8, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&MainWindow::on_automation_view), self);
}

WebKitWebView* MainWindow::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // Automation is given the existing window's view instead of a new one, so it drives the page
  // with the same bridge and policies.
  return static_cast<MainWindow*>(self)->view_;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // New windows are never opened by the view; external links go to the system browser instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string target = uri ? uri : "";
  switch (page::navigation_verdict(target)) {
    case page::Navigation::Allow:
      return FALSE;
    case page::Navigation::OpenOutside:
      webkit_policy_decision_ignore(decision);
      // The view stays where it is in either case; without an open_outside callback the link
      // simply does nothing.
      if (self->options_.open_outside) self->options_.open_outside(target);
      return TRUE;
    case page::Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return TRUE;
}

// Returning no widget refuses the request, so a script's attempt to open a window gets none.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // TRUE from on_close_ keeps the window open. Otherwise, also when no callback was given, GTK
  // goes on to destroy it and on_destroy follows.
  return self->on_close_ && self->on_close_(self->label()) ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The pointers are cleared before the callback runs, so code it calls sees a closed window and
  // not widgets that are being destroyed.
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->on_destroyed_) self->on_destroyed_();
}

}  // namespace vevodaz::desktop
