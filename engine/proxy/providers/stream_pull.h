// The two pieces every stream converter of an upstream event stream shares: feeding upstream bytes
// into a capped event splitter, and the pull adapter that turns a push parser into the converted
// response body.
//
//   // Inside a converter's feed(): blocks as they complete, false when one event ran past the cap.
//   if (!feed_capped_sse(buffer_, cap_, bytes, [&] { return ended_; }, [&](std::string_view b) { handle(b); })) {
//     fail_oversized();
//   }
//
//   // The converted body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body = make_push_parser_stream(std::move(upstream), MyConverter(tools));
//
// A push parser offers `std::vector<std::string> feed(std::string_view)`, `finish()`,
// `fail(std::string_view cause)` and `bool ended() const`: each call returns the frames it
// completes, in order, and after `ended()` every call returns nothing. The adapter hands out one
// frame per `next()`, reading the upstream only when no converted frame is waiting, so the
// upstream is read no faster than the client takes frames; nothing is read before the first
// `next()`. A parser that has no frame for an error ends the stream with a read-error item
// instead: it offers `std::optional<std::string> take_error()`, and once its frames are handed
// out a cause it returns there is yielded as the body's read error (the client's body then ends
// abruptly); parsers without it never yield a read error (their `fail` turns one into frames).
// Once the parser has ended, the upstream is released unread; dropping the adapter drops the
// upstream. One task pulls at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::stream_pull {

// Upstream bytes go into the event buffer at most this much at a time, so that the buffer's cap
// judges the unfinished event and not the size of a read.
inline constexpr std::size_t kFeedSlice = 64 * 1024;

// How much of `remaining` to push into `buffer` (capped at `cap`) next: never more than
// `kFeedSlice`, and never so much that the push could pass the cap by itself once decoded (a raw
// byte grows to at most three, the buffer's undecoded tail by at most six), so that only the
// unfinished event decides an overflow, not where the reads were cut. Near the cap one byte at a
// time.
inline std::size_t next_feed_slice(const sse::SseBuffer& buffer, std::size_t cap, std::size_t remaining) {
  const std::size_t held = buffer.held_bytes();
  const std::size_t room = cap > held ? cap - held : 0;
  const std::size_t safe = room > 6 ? (room - 6) / 3 : 0;
  return std::min({remaining, kFeedSlice, std::max<std::size_t>(safe, 1)});
}

// Whether the pending text, white space in front aside, opens as a JSON document ("{" or "["):
// a converter that has seen no event yet then holds it whole. Blank lines in front still leave
// as blocks of their own (`SseBuffer::next_block_is_blank`), so that they never count toward the
// cap, as before an event, whether they came in a read of their own or in one with the body.
// Asked before every block: the white space is looked at once however long it is.
inline bool opens_as_json_document(sse::SseBuffer& buffer) {
  const std::string_view rest = buffer.pending().substr(buffer.blank_prefix());
  return rest.starts_with('{') || rest.starts_with('[');
}

// Pushes `bytes` into `buffer` (made with `SseBuffer::with_max_bytes(cap)`) and hands each block
// it completes to `on_block`, stopping as soon as `ended()` is true. While `hold()` is true, no
// block is taken but blank ones in front (`SseBuffer::next_block_is_blank`): the text stays
// pending, still under the cap (a body that is one JSON document, not events); it is asked before
// every block, so where the chunks were cut never decides it, and must not walk the pending text
// (`opens_as_json_document` does not). False when the unfinished text went past the cap: the
// caller ends its stream and feeds nothing more.
template <class Ended, class OnBlock, class Hold>
bool feed_capped_sse(sse::SseBuffer& buffer, std::size_t cap, std::string_view bytes, Ended&& ended,
                     OnBlock&& on_block, Hold&& hold) {
  while (!bytes.empty() && !ended()) {
    const std::size_t slice = next_feed_slice(buffer, cap, bytes.size());
    const std::uint64_t overflows = buffer.overflow_count();
    buffer.push_bytes(bytes.substr(0, slice));
    if (buffer.overflow_count() != overflows) return false;
    bytes.remove_prefix(slice);
    while (!hold() || buffer.next_block_is_blank()) {
      auto block = buffer.next_block();
      if (!block) break;
      on_block(*block);
      if (ended()) return true;
    }
  }
  return true;
}

template <class Ended, class OnBlock>
bool feed_capped_sse(sse::SseBuffer& buffer, std::size_t cap, std::string_view bytes, Ended&& ended,
                     OnBlock&& on_block) {
  return feed_capped_sse(buffer, cap, bytes, ended, on_block, [] { return false; });
}

template <class Parser>
class PushParserStream final : public BodyStream {
 public:
  PushParserStream(std::shared_ptr<BodyStream> upstream, Parser parser)
      : upstream_(std::move(upstream)), parser_(std::move(parser)) {}

  boost::asio::awaitable<BodyRead> next() override {
    for (;;) {
      if (auto frame = take_ready()) co_return BodyRead(std::move(frame));
      if constexpr (requires(Parser& p) { { p.take_error() } -> std::same_as<std::optional<std::string>>; }) {
        if (auto cause = parser_.take_error()) {
          upstream_.reset();
          co_return BodyRead(std::unexpected(std::move(*cause)));
        }
      }
      if (parser_.ended() || !upstream_) {
        upstream_.reset();
        co_return BodyRead(std::nullopt);
      }
      BodyRead read = co_await upstream_->next();
      std::vector<std::string> frames;
      if (!read) {
        frames = parser_.fail(read.error());
      } else if (!*read) {
        frames = parser_.finish();
      } else {
        frames = parser_.feed(**read);
        // What the source already holds from the same read (the frames of a converter before this
        // one) is fed now too, so that its frames leave in the same write as these.
        while (!parser_.ended()) {
          std::optional<std::string> more = upstream_->take_ready();
          if (!more) break;
          for (auto& f : parser_.feed(*more)) frames.push_back(std::move(f));
        }
      }
      if (parser_.ended()) upstream_.reset();
      for (auto& f : frames) ready_.push_back(std::move(f));
    }
  }

  std::optional<std::string> take_ready() override {
    if (ready_.empty()) return std::nullopt;
    std::optional<std::string> frame(std::move(ready_.front()));
    ready_.pop_front();
    return frame;
  }

 private:
  std::shared_ptr<BodyStream> upstream_;
  Parser parser_;
  std::deque<std::string> ready_;
};

template <class Parser>
std::shared_ptr<BodyStream> make_push_parser_stream(std::shared_ptr<BodyStream> upstream, Parser parser) {
  return std::make_shared<PushParserStream<Parser>>(std::move(upstream), std::move(parser));
}

}  // namespace vevodaz::proxy::providers::stream_pull
