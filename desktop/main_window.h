// MainWindow: the application's one window ("main") and the web view that shows the embedded front
// end from the "vantrel-app" scheme, with the page bridge wired to a `CommandHandler`.
//
//   MainWindow win({.csp = ctx.csp, .automation = false}, &handler);
//   win.emit("deep-link://new-url", urls);      // any thread; only ever to our own page
//
// The bridge answers only the page it injected itself into, in the top frame of this window and
// while the view shows our origin; calls from anything else get the access list's refusal. The view
// never navigates away from our origin: http(s) addresses go to the system's opener instead, every
// other address is refused (see page_policy.h).
// All GTK work happens on the main thread; `emit` and replies from pool threads are posted there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "desktop/command_handler.h"

namespace vevodaz::desktop {

class MainWindow {
 public:
  struct Options {
    std::string csp;
    bool automation = false;  // let WebKitWebDriver drive this window
    // Gets the http(s) address of a navigation the window refused (it never leaves our origin);
    // runs on the main thread.
    std::function<void(const std::string& url)> open_outside;
  };
  // Called for a close request; returns true when the close is cancelled.
  using OnClose = std::function<bool(std::string_view label)>;

  MainWindow(Options options, CommandHandler* handler, OnClose on_close, std::function<void()> on_destroyed);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  std::string_view label() const { return "main"; }

  // Shows the window and loads "index.html" from the embedded files.
  void open();
  void emit(std::string_view event, const boost::json::value& payload);
  // True while the view shows a page of our embedded origin.
  bool showing_our_page() const;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  Options options_;
  CommandHandler* handler_;
  OnClose on_close_;
  std::function<void()> on_destroyed_;
  std::string token_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

// Runs `fn` on the main thread: at once when called there, otherwise through the main loop.
void on_main_thread(std::function<void()> fn);

}  // namespace vevodaz::desktop
