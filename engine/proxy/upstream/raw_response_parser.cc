#include "engine/proxy/upstream/raw_response_parser.h"

#include <functional>
#include <optional>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "engine/formats/text/utf8.h"

namespace vevodaz::proxy::hyper_client {
namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

std::size_t hex_digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 16) {
    n /= 16;
    ++d;
  }
  return d;
}

// "HTTP/d.d ddd" followed directly by the line's end.
bool bare_status_line(std::string_view data) {
  if (data.size() < 14 || data.substr(12, 2) != "\r\n" || !data.starts_with("HTTP/") || data[6] != '.' || data[8] != ' ') {
    return false;
  }
  for (std::size_t i : {5u, 7u, 9u, 10u, 11u}) {
    if (data[i] < '0' || data[i] > '9') return false;
  }
  return true;
}

}  // namespace

struct ResponseParser::Impl {
  Impl(bool head, const ResponseLimits& l) : head_request(head), limits(l) {
    on_chunk = [this](std::uint64_t size, boost::beast::string_view ext, boost::beast::error_code& ec) {
      if (hex_digits(size) + ext.size() + 2 > limits.chunk_line) {
        chunk_line_too_long = true;
        ec = http::error::bad_chunk;
      }
    };
  }

  bool head_request;
  ResponseLimits limits;
  // Beast keeps a reference to the callback: it lives here, beside the parser.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk;
  std::optional<Parser> parser;
  bool chunk_line_too_long = false;
  std::string head_seen;  // head bytes the parser has taken so far (at most limits.head)
  // The bytes left over when the parser last asked for more. Beast must not be handed the same
  // bytes again without more after them (its chunk reader asserts on it), so such a feed is a no-op.
  std::size_t waiting = std::string::npos;

  void reset() {
    head_seen.clear();
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head, UINT32_MAX)));
    parser->body_limit(limits.body ? boost::optional<std::uint64_t>(*limits.body) : boost::none);
    if (head_request) parser->skip(true);
    // Beast bounds a chunk-size line only by the read buffer; the size digits and extensions it
    // reports measure the line (leading zeros aside).
    if (limits.chunk_line > 0) parser->on_chunk_header(on_chunk);
  }

  // The head read so far (from its first byte) against the line and text rules of `limits`.
  std::optional<std::string> check_head(std::string_view data) const {
    auto end = data.find("\r\n\r\n");
    const bool complete = end != std::string_view::npos;
    std::string_view head = complete ? data.substr(0, end + 4) : data;
    if (head.size() > limits.head) return "header limit exceeded";
    if (limits.head_line > 0) {
      std::size_t start = 0;
      while (start < head.size()) {
        auto lf = head.find('\n', start);
        std::size_t len = (lf == std::string_view::npos ? head.size() : lf + 1) - start;
        if (len > limits.head_line) return "head line too long";
        if (lf == std::string_view::npos) break;
        start = lf + 1;
      }
    }
    if (limits.head_utf8 && complete && !formats::text::is_valid_utf8(head)) return "head is not valid UTF-8";
    return std::nullopt;
  }
};

ResponseParser::ResponseParser(bool head_request, const ResponseLimits& limits)
    : impl_(std::make_unique<Impl>(head_request, limits)) {
  impl_->reset();
}

ResponseParser::~ResponseParser() = default;

std::expected<std::size_t, std::string> ResponseParser::feed(std::string_view data, std::string& body) {
  Parser& p = *impl_->parser;
  boost::beast::error_code ec;
  if (data.size() == impl_->waiting) return 0;
  impl_->waiting = std::string::npos;
  if (!p.is_header_done()) {
    // Beast takes the status line and whole header lines before the head is complete: the limits
    // look at those together with what is still pending.
    std::string head_so_far = impl_->head_seen;
    head_so_far.append(data);
    if (auto refused = impl_->check_head(head_so_far)) return std::unexpected(std::move(*refused));
    // A status line without reason text ("HTTP/1.1 204") lacks the blank Beast requires after the
    // code; it is read as if the blank were there.
    std::string patched;
    std::string_view view = data;
    if (bare_status_line(data)) {
      patched.reserve(data.size() + 1);
      patched.append(data.substr(0, 12)).append(" ").append(data.substr(12));
      view = patched;
    }
    std::size_t used = p.put(boost::asio::buffer(view.data(), view.size()), ec);
    if (!patched.empty() && used > 0) --used;
    impl_->head_seen.append(data.substr(0, used));
    if (ec == http::error::need_more) {
      impl_->waiting = data.size() - used;
      return used;
    }
    if (ec) return std::unexpected(ec.message());
    // An interim answer (100 Continue, 103 Early Hints) is passed over: the final one follows.
    const unsigned status = p.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      impl_->reset();
      return used;
    }
    p.eager(true);
    return used;
  }
  if (p.is_done() || data.empty()) return 0;
  const std::size_t before = body.size();
  body.resize(before + data.size());
  p.get().body().data = body.data() + before;
  p.get().body().size = data.size();
  p.get().body().more = true;
  std::size_t used = p.put(boost::asio::buffer(data.data(), data.size()), ec);
  body.resize(before + (data.size() - p.get().body().size));
  p.get().body().data = nullptr;
  if (ec == http::error::need_more) impl_->waiting = data.size() - used;
  if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
  if (ec) {
    body.resize(before);
    if (impl_->chunk_line_too_long) return std::unexpected(std::string("chunk size line too long"));
    return std::unexpected(ec.message());
  }
  return used;
}

std::expected<void, std::string> ResponseParser::finish() {
  Parser& p = *impl_->parser;
  if (p.is_done()) return {};
  boost::beast::error_code ec;
  p.put_eof(ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool ResponseParser::head_done() const { return impl_->parser->is_header_done(); }
bool ResponseParser::done() const { return impl_->parser->is_done(); }
std::uint16_t ResponseParser::status() const {
  return static_cast<std::uint16_t>(impl_->parser->get().result_int());
}

HeaderMap ResponseParser::headers() const {
  HeaderMap out;
  const auto& fields = impl_->parser->get().base();
  for (const auto& f : fields) {
    out.append(std::string_view(f.name_string().data(), f.name_string().size()),
               std::string(f.value().data(), f.value().size()));
  }
  return out;
}

}  // namespace vevodaz::proxy::hyper_client
