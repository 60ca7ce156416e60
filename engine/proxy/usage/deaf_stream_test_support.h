// Test support: a body whose read heeds no cancellation, only `abort`: a source that a lost race
// cannot end by cancelling it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/async_deliver.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy {

class DeafStream final : public BodyStream {
 public:
  boost::asio::awaitable<BodyRead> next() override {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(BodyRead)>(
        [this](auto handler) { pending_ = async_detail::deliver(std::move(handler)); }, boost::asio::use_awaitable);
  }
  void abort() override {
    aborted_ = true;
    if (auto pending = std::exchange(pending_, nullptr)) pending(BodyRead(std::unexpected(std::string("aborted"))));
  }
  bool aborted() const { return aborted_; }

 private:
  std::move_only_function<void(BodyRead)> pending_;
  bool aborted_ = false;
};

}  // namespace vevodaz::proxy
