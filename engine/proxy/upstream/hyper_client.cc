#include "engine/proxy/upstream/hyper_client.h"

#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vevodaz::proxy::hyper_client {
namespace {

// Stored chunks, then the live rest (if any). Empty chunks of the live rest are skipped.
class ChunkStream final : public BodyStream {
 public:
  ChunkStream(std::vector<std::string> chunks, std::shared_ptr<BodyStream> rest, bool keep_empty)
      : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())),
        rest_(std::move(rest)),
        keep_empty_(keep_empty) {}

  boost::asio::awaitable<BodyRead> next() override {
    while (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      if (!chunk.empty() || keep_empty_) co_return BodyRead(std::move(chunk));
    }
    while (rest_) {
      BodyRead read = co_await rest_->next();
      if (!read) {
        rest_.reset();
        co_return read;
      }
      if (!read->has_value()) {
        rest_.reset();
        co_return read;
      }
      if (!(*read)->empty()) co_return read;
    }
    co_return BodyRead(std::nullopt);
  }

  void abort() override {
    chunks_.clear();
    if (rest_) rest_->abort();
  }

 private:
  std::deque<std::string> chunks_;
  std::shared_ptr<BodyStream> rest_;
  bool keep_empty_;
};

// The first Content-Type value when it is plain text (tab or visible ASCII), else none.
std::optional<std::string_view> plain_content_type(const HeaderMap& headers) {
  auto value = headers.get("content-type");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

}  // namespace

ProxyResponse::ProxyResponse(Form form, std::uint16_t status, HeaderMap headers)
    : form_(form), status_(status), headers_(std::move(headers)) {}

ProxyResponse::ProxyResponse(ProxyResponse&&) noexcept = default;
ProxyResponse& ProxyResponse::operator=(ProxyResponse&&) noexcept = default;
ProxyResponse::~ProxyResponse() = default;

ProxyResponse ProxyResponse::connection(std::uint16_t status, HeaderMap headers, std::shared_ptr<BodyStream> body) {
  ProxyResponse r(Form::Connection, status, std::move(headers));
  r.body_ = std::move(body);
  return r;
}

ProxyResponse ProxyResponse::pooled(std::uint16_t status, HeaderMap headers, std::shared_ptr<BodyStream> body) {
  ProxyResponse r(Form::Pooled, status, std::move(headers));
  r.body_ = std::move(body);
  return r;
}

ProxyResponse ProxyResponse::buffered(std::uint16_t status, HeaderMap headers, std::string body) {
  ProxyResponse r(Form::Buffered, status, std::move(headers));
  r.buffered_ = std::move(body);
  return r;
}

ProxyResponse ProxyResponse::streamed(std::uint16_t status, HeaderMap headers, std::vector<std::string> chunks) {
  ProxyResponse r(Form::Streamed, status, std::move(headers));
  r.chunks_ = std::move(chunks);
  return r;
}

ProxyResponse ProxyResponse::with_prefix(std::uint16_t status, HeaderMap headers, std::vector<std::string> chunks,
                                         std::shared_ptr<BodyStream> rest) {
  ProxyResponse r(Form::Streamed, status, std::move(headers));
  r.chunks_ = std::move(chunks);
  r.body_ = std::move(rest);
  return r;
}

bool ProxyResponse::is_sse() const {
  auto type = plain_content_type(headers_);
  return type && type->find("text/event-stream") != std::string_view::npos;
}

bool ProxyResponse::is_json() const {
  auto type = plain_content_type(headers_);
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media.empty()) return false;
  std::string lower = lower_ascii(media);
  return lower == "application/json" || lower.ends_with("+json");
}

std::shared_ptr<BodyStream> ProxyResponse::bytes_stream() && {
  consumed_ = true;
  switch (form_) {
    case Form::Connection:
    case Form::Pooled: {
      // The clients' streams may hand out empty reads; the contract here never does.
      return std::make_shared<ChunkStream>(std::vector<std::string>{}, std::move(body_), false);
    }
    case Form::Buffered: {
      std::vector<std::string> one;
      one.push_back(std::move(buffered_));
      return std::make_shared<ChunkStream>(std::move(one), nullptr, true);
    }
    case Form::Streamed:
      break;
  }
  return std::make_shared<ChunkStream>(std::move(chunks_), std::move(body_), false);
}

boost::asio::awaitable<std::expected<std::string, ProxyError>> ProxyResponse::bytes_with_limit(std::size_t limit) && {
  if (form_ == Form::Buffered) {
    consumed_ = true;
    if (buffered_.size() > limit) co_return std::unexpected(ProxyError::upstream_body_too_large(buffered_.size()));
    co_return std::move(buffered_);
  }
  auto stream = std::move(*this).bytes_stream();
  std::string collected;
  for (;;) {
    BodyRead read = co_await stream->next();
    if (!read) {
      co_return std::unexpected(ProxyError::forward_failed(fmt::format("Failed to read response body: {}", read.error())));
    }
    if (!read->has_value()) break;
    const std::string& chunk = **read;
    // Stop before holding more than the limit: the size reported is the one the crossing chunk
    // would have reached.
    if (collected.size() + chunk.size() > limit) {
      co_return std::unexpected(ProxyError::upstream_body_too_large(collected.size() + chunk.size()));
    }
    if (collected.empty()) {
      collected = std::move(**read);
    } else {
      collected += chunk;
    }
  }
  co_return collected;
}

boost::asio::awaitable<std::optional<std::expected<std::string, ProxyError>>> ProxyResponse::timed_bytes_with_limit(
    std::size_t limit, std::chrono::steady_clock::duration timeout) && {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(timeout);
  ProxyResponse self = std::move(*this);
  // Named operands: g++ 12 mishandles temporaries built inside a co_await expression.
  auto read = std::move(self).bytes_with_limit(limit);
  auto deadline = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto race = std::move(read) || std::move(deadline);
  auto result = co_await std::move(race);
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

}  // namespace vevodaz::proxy::hyper_client
