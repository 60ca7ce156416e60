/*
 * Builds the shared engine state from the handles it is given and passes events on to the sink.
 */
#include "engine/core/app_state.h"

namespace vevodaz {

AppState AppState::create(std::shared_ptr<database::Database> db, std::shared_ptr<EventSink> events,
                          std::shared_ptr<services::proxy::ProxyService> proxy,
                          std::shared_ptr<services::usage_cache::UsageCache> usage_cache) {
  // `modules` is not a parameter and stays null here; a caller with its own table sets it
  // afterwards.
  AppState state;
  state.db = std::move(db);
  state.events = std::move(events);
  state.proxy = std::move(proxy);
  state.usage_cache = std::move(usage_cache);
  return state;
}

void AppState::emit(std::string_view event, const boost::json::value& payload) const {
  if (events) events->emit(event, payload);
}

}  // namespace vevodaz
