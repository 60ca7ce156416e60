// An upstream body for converter tests: stored reads handed out in order (the last may be an
// error), counting how many were taken and noting when the converter let go of it.
//
//   int taken = 0;
//   bool released = false;
//   auto upstream = std::make_shared<CountingUpstream>(std::vector<BodyRead>{body_bytes("data: {}\n\n")},
//                                                      &taken, &released);
//   auto frame = co_await take_frame(converted);   // none once the converted body ended
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/http_message.h"

namespace vevodaz::testing {

class CountingUpstream : public proxy::BodyStream {
 public:
  CountingUpstream(std::vector<proxy::BodyRead> reads, int* taken, bool* released)
      : reads_(reads.begin(), reads.end()), taken_(taken), released_(released) {}
  ~CountingUpstream() override { *released_ = true; }
  boost::asio::awaitable<proxy::BodyRead> next() override {
    ++*taken_;
    if (reads_.empty()) co_return proxy::BodyRead(std::nullopt);
    proxy::BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<proxy::BodyRead> reads_;
  int* taken_;
  bool* released_;
};

inline proxy::BodyRead body_bytes(std::string_view s) {
  return proxy::BodyRead(std::optional<std::string>(std::string(s)));
}

// The next frame of a converted body, which never yields an error; none once it ended.
inline boost::asio::awaitable<std::optional<std::string>> take_frame(std::shared_ptr<proxy::BodyStream> stream) {
  proxy::BodyRead r = co_await stream->next();
  EXPECT_TRUE(r.has_value()) << "the converted stream never yields an error";
  co_return r.has_value() ? *r : std::nullopt;
}

}  // namespace vevodaz::testing
