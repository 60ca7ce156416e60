/*
 * Records log messages through a sink that is added to the engine's log on construction and
 * removed on destruction. Readers work on a copied snapshot, so logging may continue meanwhile.
 */
#include "testing/log_capture.h"

#include "engine/core/log.h"

namespace vevodaz::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // Called by base_sink with mutex_ already held, so locking here would deadlock. The message only
  // views its text, hence the string copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                 std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;  // guarded by base_sink::mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

int LogCapture::count(std::string_view target, spdlog::level::level_enum level, std::string_view message) const {
  int n = 0;
  for (const auto& r : records()) n += (r.target == target && r.level == level && r.message == message);
  return n;
}

}  // namespace vevodaz::testing
