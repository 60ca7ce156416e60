#include "desktop/app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "desktop/app_config.h"
#include "desktop/background.h"
#include "desktop/command_handler.h"
#include "desktop/deep_link.h"
#include "desktop/engine_tray.h"
#include "desktop/main_window.h"
#include "desktop/process_end.h"
#include "desktop/single_instance.h"
#include "desktop/tessary.h"
#include "engine/platform/paths.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/refresh.h"

namespace vevodaz::desktop {

namespace {

std::atomic<int> g_exit_status{0};
// The session bus connection, once the application has one: the process's shared connection, which
// the tray icons' indicators and their exported menus answer the tray host on.
std::atomic<GDBusConnection*> g_session_bus{nullptr};

// Pool threads may be inside a tool operation: the process ends without static destructors, so they
// never run on torn-down state; what was queued on the session bus (the answer to the tray host's
// quit click among it) leaves first.
[[noreturn]] void end_process(int status) { process_end::end(status, g_session_bus.load()); }

void quit_loop(int status) {
  g_exit_status.store(status);
  gtk_main_quit();
}

void err_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

struct ContextJob {
  std::optional<AppContext> context;
};

AppContext obtain_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "vantrel-context");
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->context = build_app_context();
        } catch (...) {
          j->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    err_line("unable to create thread with 8MiB stack");
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    err_line("the generated application context panicked during creation");
    end_process(101);
  }
  return std::move(*job.context);
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(std::string(kExecutableName)) : p;
}

}  // namespace

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;

  // A second launch hands its arguments to the running instance before anything of its own exists;
  // a launch that can neither be the instance nor reach it ends here, before the database is opened.
  auto* single = new SingleInstance(SingleInstance::default_dir());
  switch (single->claim(args, current_dir(), launch_activation_token())) {
    case SingleInstance::Claim::Primary:
      if (!single->listening())
        err_line(fmt::format("vantrel: later launches cannot reach this instance (no socket beside {})",
                             single->lock_path().string()));
      break;
    case SingleInstance::Claim::HandedOver:
      end_process(0);
    case SingleInstance::Claim::Unreachable:
      err_line("error while running vantrel: vantrel is already running but did not take this launch; "
               "not starting a second instance");
      end_process(1);
    case SingleInstance::Claim::NoLock:
      err_line(fmt::format("error while running vantrel: cannot take the single-instance lock {}",
                           single->lock_path().string()));
      end_process(1);
  }

  AppContext context = obtain_context();

  if (!gtk_init_check(&argc, &argv)) {
    err_line("error while running vantrel: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY reaches one)");
    end_process(101);
  }

  if (auto data = platform::app_data_dir()) install_scheme_handler(*data / "applications", executable_path());

  // Application state; it lives until the process ends.
  auto* bg = new Background();
  auto* tool_pool = new tessary::BlockingPool(4);
  auto* http = new HttpPlugin(4, {}, {}, loopback_connect_to());
  auto* links = new DeepLinks();
  auto* opener = new Opener(std::string(configured_opener()));
  auto port = std::make_shared<TessaryPort>();
  MainWindow* window = nullptr;

  auto* handler = new CommandHandler(CommandHandler::Deps{
      CredentialStore::for_this_user(), port, tool_pool, http, links, opener,
      [&window](std::string_view event, const boost::json::value& payload) {
        if (window) window->emit(event, payload);
      }});

  auto open_outside = [opener](const std::string& url) {
    // The address itself may carry a secret: it is not written out.
    if (auto r = opener->open_url(url, std::nullopt); !r)
      err_line("window: an address the page navigated to could not be handed to the opener");
  };
  window = new MainWindow(
      MainWindow::Options{context.csp, automation, open_outside}, handler,
      [bg, &window](std::string_view label) { return background::handle_close_request(*bg, window, label); },
      [] { quit_loop(0); });
  links->set_emit([&window](const std::vector<std::string>& urls) {
    boost::json::array a;
    for (const auto& u : urls) a.emplace_back(u);
    if (window) window->emit("deep-link://new-url", a);
  });
  links->deliver(deep_link_urls(std::vector<std::string>(args.begin() + 1, args.end())));

  // Launches that arrived while we were starting were queued; they are handed on from here.
  single->serve([links, &window](std::vector<std::string> launch_args, std::string, std::string token) {
    on_main_thread([links, &window, launch_args = std::move(launch_args), token = std::move(token)] {
      background::show_main_window(window, token);
      if (launch_args.size() > 1)
        links->deliver(deep_link_urls(std::vector<std::string>(launch_args.begin() + 1, launch_args.end())));
    });
  });

  window->open();

  // The engine's tray: its menu's "show_main" and "quit" act as the shell's own "open" and "quit";
  // the shell has no tray panel window, so the engine's panel events have nowhere to go.
  auto engine_tray = std::make_shared<EngineTrayHost>(
      EngineTrayHost::Actions{
          [&window] { background::show_main_window(window); }, [] { quit_loop(0); },
          [](std::string_view label) { return label == kMainWindowLabel; },
          [&window](std::string_view label, std::string_view event) -> std::expected<void, std::string> {
            if (!window || label != kMainWindowLabel) return std::unexpected(std::string("no such window"));
            window->emit(event, nullptr);
            return {};
          }},
      tool_pool);

  // Setup: the tool-access port, the tray, the resumption of the local route.
  auto opened = TessaryPort::open(
      [&window](std::string_view event, const boost::json::value& payload) {
        if (window) window->emit(event, payload);
      },
      engine_tray);
  std::shared_ptr<AppState> engine;
  if (opened) {
    engine = opened->engine;
    engine_tray->set_engine_state(engine);
    for (const auto& n : opened->not_imported) err_line(fmt::format("tessary: {} not imported: {}", n.tool, n.reason));
    port = std::make_shared<TessaryPort>(std::move(opened->port));
  } else {
    err_line(fmt::format("tessary: tool config port is unavailable: {}", opened.error().message()));
  }
  handler->set_port(port);

  // Whether closing the window hides it follows the tray hosts that come and go; without a session
  // bus there is none.
  {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    g_session_bus.store(bus);
    background::follow_tray_host(*bg, bus);  // the connection is kept for the process
    bg->xembed_host = background::xembed_tray_manager_present;
  }
  if (auto r = background::install(
          *bg, [&window] { background::show_main_window(window); }, [] { quit_loop(0); });
      !r) {
    err_line(fmt::format("background: no tray icon, closing the window quits: {}", r.error()));
  }
  // The engine's own tray icon, beside the shell's, when the settings ask for its native menu.
  if (engine && tray::uses_native_menu()) {
    if (auto r = engine_tray->create_icon(tray::kEngineTrayIconId); !r) {
      err_line(fmt::format("engine tray: {}", r.error()));
    } else {
      engine_tray->run_blocking([engine_tray] { tray::refresh_tray_menu(engine_tray); });
    }
  }

  tessary::off_the_ui_thread(
      *tool_pool, port, [](TessaryPort& p) { return p.resume_local_route(); },
      [](WireResult r) {
        if (!r) err_line(fmt::format("tessary: the local route did not come back: {}", boost::json::serialize(r.error())));
      });

  gtk_main();
  // The engine's background tasks (a loopback check after an enter, a resync) and its tombstone
  // sweeps end before the process does, so none is still inside the TLS library, the engine's
  // state or a Claude Code write as it goes.
  if (engine && engine->proxy) engine->proxy->shutdown_tasks();
  // The rows of the last requests reach the database before the process goes.
  if (engine && engine->proxy) engine->proxy->finish_writes();
  end_process(g_exit_status.load());
}

}  // namespace vevodaz::desktop
