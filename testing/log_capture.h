// LogCapture: records every engine log record while it lives.
//
//   vevodaz::testing::LogCapture logs;
//   run_something();
//   EXPECT_EQ(logs.count("sync_utils", spdlog::level::warn, "Recovered file operation lock after a panic"), 1);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

namespace vevodaz::testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogRecord> records() const;
  // Records of `target` at `level` whose message equals `message` exactly.
  int count(std::string_view target, spdlog::level::level_enum level, std::string_view message) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vevodaz::testing
