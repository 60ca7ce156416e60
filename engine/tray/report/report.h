// tray::report: how the modules where trouble arises tell the tray about it, without including the
// tray (which sits above them): a tool that could not return to its routed mode at start-up, the
// outcome of a provider switch the user did not make on a page (a failover's), and the end of
// start-up. The tray installs the receiver; until it does, and in a process without a tray, every
// report goes nowhere.
//
//   tray::report::attach_failed(AppType::Codex, tray::report::RouteKind::Aggregation);
//   tray::report::switch_done(AppType::Claude, error_text);        // none: the switch went through
//   tray::report::startup_settled();
//
// A report never blocks and never fails: the receiver records it and schedules the tray's status
// check. Callable from any thread, io threads included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/app_type.h"

namespace vevodaz::tray::report {

// The routed mode a tool was in.
enum class RouteKind : std::uint8_t { Routing = 0, Aggregation = 1 };

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void attach_failed(AppType app, RouteKind kind) = 0;
  // `failure` is the switch's error text; none when it went through.
  virtual void switch_done(AppType app, std::optional<std::string_view> failure) = 0;
  virtual void startup_settled() = 0;
};

// Installs the process's receiver (null: reports go nowhere again).
void install(std::shared_ptr<Receiver> receiver);

// A tool recorded in a routed mode could not be entered again at start-up.
void attach_failed(AppType app, RouteKind kind);
// A provider switch of the tool ended: failed with `failure`, or went through (none).
void switch_done(AppType app, std::optional<std::string_view> failure);
// Start-up is over: the resumption of the routed tools has run, however it went.
void startup_settled();

}  // namespace vevodaz::tray::report
