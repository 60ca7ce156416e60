#include "desktop/tessary.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "engine/mode/controller/install.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/refresh.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool.h"
#include "tool-config/tool_config.h"

namespace vevodaz::desktop {

namespace json = boost::json;

json::value tessary::wire(std::string_view code, std::string_view message) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  return o;
}

namespace {

// The shell's side of the engine's application handle: events go to the page, tray refreshes and
// status checks to the engine tray (on the blocking pool, never on the caller's io thread); failovers
// are recorded by the wrapper that `mode::controller::with_failover_record` puts around this handle.
class PageHandle final : public proxy::AppHandle {
 public:
  PageHandle(TessaryPort::PageEmit to_page, std::shared_ptr<tray::TrayHost> tray)
      : to_page_(std::move(to_page)), tray_(std::move(tray)) {}

  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) override {
    if (!to_page_) return std::unexpected(std::string("no window"));
    to_page_(event, payload);
    return {};
  }
  void refresh_tray_menu() override {
    if (!tray_) return;
    tray_->run_blocking([tray = tray_] { tray::refresh_tray_menu(tray); });
  }
  void schedule_tray_status_check() override {
    if (tray_) tray::schedule_tray_status_check(tray_);
  }
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }

 private:
  TessaryPort::PageEmit to_page_;
  std::shared_ptr<tray::TrayHost> tray_;
};

}  // namespace

std::expected<TessaryPort::Opened, tool_config::ToolConfigError> TessaryPort::open(PageEmit to_page,
                                                                                  std::shared_ptr<tray::TrayHost> tray) {
  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  if (!opened) return std::unexpected(std::move(opened).error());
  Opened out;
  out.engine = opened->config->state();
  if (out.engine && out.engine->proxy) {
    out.engine->proxy->set_app_handle(
        mode::controller::with_failover_record(out.engine, std::make_shared<PageHandle>(std::move(to_page), std::move(tray))));
  }
  for (const auto& n : opened->not_imported)
    out.not_imported.push_back({std::string(tool_config::display_name(n.tool)), n.error.to_string()});
  out.port = std::move(opened->config);
  return out;
}

bool TessaryPort::has_port() const { return port_ != nullptr; }

WireResult TessaryPort::locked(const std::function<WireResult(tool_config::ToolPort&)>& op) {
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(tessary::wire("tool_config_failed", tessary::kPoisoned));
  if (!port_) return std::unexpected(tessary::wire("tool_config_failed", tessary::kUnavailable));
  try {
    return op(*port_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

namespace {

WireResult from_void(tool_config::ToolResult<void> r) {
  if (!r) return std::unexpected(r.error().to_wire());
  return json::value(nullptr);
}

}  // namespace

WireResult TessaryPort::statuses() {
  // The slow part of a status read runs before the lock: an import or disconnect waiting for the
  // port must not wait for the Codex program too. `port_` is set once, at construction.
  if (port_) port_->prepare_statuses();
  return locked([](tool_config::ToolPort& p) -> WireResult { return p.read_statuses(); });
}

WireResult TessaryPort::apply(const json::value& plan) {
  return locked([&](tool_config::ToolPort& p) { return from_void(p.run_apply(plan)); });
}

WireResult TessaryPort::disconnect(std::string_view tool) {
  return locked([&](tool_config::ToolPort& p) { return from_void(p.run_disconnect(tool)); });
}

WireResult TessaryPort::resume_local_route() {
  return locked([](tool_config::ToolPort& p) -> WireResult {
    auto r = p.run_resume_local_route();
    if (!r) return std::unexpected(r.error().to_wire());
    return json::value(*r);
  });
}

namespace tessary {

struct BlockingPool::Impl {
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  explicit Impl(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
  std::mutex strands_mutex;
  std::map<std::string, Strand, std::less<>> strands;  // guarded by strands_mutex

  Strand strand_of(std::string_view queue) {
    std::lock_guard lock(strands_mutex);
    auto it = strands.find(queue);
    if (it == strands.end()) it = strands.emplace(std::string(queue), boost::asio::make_strand(pool.get_executor())).first;
    return it->second;
  }
};

BlockingPool::BlockingPool(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}
BlockingPool::~BlockingPool() {
  // From one of the pool's own threads, joining would wait for that very thread: another thread
  // joins and frees the pool once the running jobs (this one included) have returned.
  if (impl_->pool.get_executor().running_in_this_thread()) {
    std::thread([impl = std::move(impl_)] { impl->pool.join(); }).detach();
    return;
  }
  impl_->pool.join();
}
void BlockingPool::post(std::function<void()> fn) { boost::asio::post(impl_->pool, std::move(fn)); }
void BlockingPool::post_in_order(std::string_view queue, std::function<void()> fn) {
  boost::asio::post(impl_->strand_of(queue), std::move(fn));
}
void BlockingPool::join() { impl_->pool.join(); }

void off_the_ui_thread(BlockingPool& pool, std::shared_ptr<TessaryPort> port,
                       std::function<WireResult(TessaryPort&)> job, std::function<void(WireResult)> done,
                       std::string_view queue) {
  auto run = [port = std::move(port), job = std::move(job), done = std::move(done)]() mutable {
    WireResult result = std::unexpected(wire("tool_config_failed", kDidNotFinish));
    try {
      result = job(*port);
    } catch (...) {
      result = std::unexpected(wire("tool_config_failed", kDidNotFinish));
    }
    // The argument captured by the job and the port reference go on this worker.
    job = nullptr;
    port.reset();
    done(std::move(result));
  };
  if (queue.empty()) {
    pool.post(std::move(run));
  } else {
    pool.post_in_order(queue, std::move(run));
  }
}

}  // namespace tessary
}  // namespace vevodaz::desktop
