// AppState: the engine state built once at start-up, after the database is open, and shared by
// the tool-access layer and the proxy.
//
//   VZ_TRY(auto db, database::Database::init());          // the caller opens the database
//   auto state = std::make_shared<AppState>(AppState::create(db));
//   state->emit("usage-log-recorded", nullptr);          // nothing happens without a sink
//
// Core sits below the database module: it holds the handle without knowing the type's members
// and never links against the database library. Every member is safe to share between threads.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::database {
class Database;
}
namespace vevodaz::services::proxy {
class ProxyService;
}
namespace vevodaz::tools {
struct Modules;
}
namespace vevodaz::services::usage_cache {
class UsageCache;
}

namespace vevodaz {

// Where engine events reach the front end ("usage-log-recorded", "provider-switched", ...). The
// host supplies one when it has a window to send to; `emit` runs on the caller's thread and must
// not block on the front end.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;
};

struct AppState {
  // The shared handle of the engine database, as the caller that opened it handed it in.
  std::shared_ptr<database::Database> db;
  // The front end's event sink; may be absent (no window, tests), and then events are dropped.
  std::shared_ptr<EventSink> events;
  // The local proxy's service, built by the caller over the same database (the service module
  // sits above this one); absent where no proxy is wanted (tests of other modules).
  std::shared_ptr<services::proxy::ProxyService> proxy;
  // The tool modules and the services they lean on (engine/tools/modules.h); absent means the
  // standard table (`tools::of` answers it). Tests put a table with fakes here.
  std::shared_ptr<const tools::Modules> modules;
  // The quota and usage figures the tray shows (engine/services/usage_cache), built by the caller
  // like the proxy service; absent reads as an empty cache.
  std::shared_ptr<services::usage_cache::UsageCache> usage_cache;

  // Builds the state over the opened database. Never fails.
  static AppState create(std::shared_ptr<database::Database> db, std::shared_ptr<EventSink> events = nullptr,
                         std::shared_ptr<services::proxy::ProxyService> proxy = nullptr,
                         std::shared_ptr<services::usage_cache::UsageCache> usage_cache = nullptr);

  // Sends the event through the sink when there is one; without a sink it does nothing.
  void emit(std::string_view event, const boost::json::value& payload) const;
};

}  // namespace vevodaz
