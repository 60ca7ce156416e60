#include "engine/tray/report/report.h"

#include <mutex>
#include <utility>

namespace vevodaz::tray::report {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Receiver> receiver;  // guarded by mutex
};

Installed& installed() {
  static Installed* slot = new Installed();  // never destroyed: reports may come from late threads
  return *slot;
}

// The receiver, held for one report; the slot's mutex is not held while it runs.
std::shared_ptr<Receiver> current() {
  Installed& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.receiver;
}

}  // namespace

void install(std::shared_ptr<Receiver> receiver) {
  Installed& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.receiver = std::move(receiver);
}

void attach_failed(AppType app, RouteKind kind) {
  if (auto receiver = current()) receiver->attach_failed(app, kind);
}

void switch_done(AppType app, std::optional<std::string_view> failure) {
  if (auto receiver = current()) receiver->switch_done(app, failure);
}

void startup_settled() {
  if (auto receiver = current()) receiver->startup_settled();
}

}  // namespace vevodaz::tray::report
