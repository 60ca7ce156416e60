#include "engine/core/app_state.h"

namespace vevodaz {

AppState AppState::create(std::shared_ptr<database::Database> db, std::shared_ptr<EventSink> events,
                          std::shared_ptr<services::proxy::ProxyService> proxy) {
  return AppState{std::move(db), std::move(events), std::move(proxy)};
}

void AppState::emit(std::string_view event, const boost::json::value& payload) const {
  if (events) events->emit(event, payload);
}

}  // namespace vevodaz
