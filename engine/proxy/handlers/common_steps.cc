/*
 * Takes a forwarded request from raw body to recorded outcome: the body is collected under a
 * limit, decompressed, parsed and sent down the provider chain. The reading, decoding and parsing
 * steps return their failures as ProxyError values, so a handler can stop at the first one. What
 * the forward learned goes into the RequestContext through the two adopt functions;
 * log_forward_error reads the provider and model from there, so on failure the adopting has to
 * come first. The diagnostic helpers join header values, byte count and a guessed body kind into
 * one suffix, which both TransformError builders append.
 */
#include "engine/proxy/handlers/common_steps.h"

#include <algorithm>
#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/database/batch_writer.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/error_mapper.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/json_arena.h"
#include "engine/proxy/upstream/content_encoding.h"
#include "engine/proxy/usage/request_log.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

// The function-local static puts the lookup off until the first message is logged; later calls
// share the same pointer.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers");
  return instance;
}

// U+FEFF as its three UTF-8 bytes.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view skip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Leading U+FEFF and white space in any mix.
std::string_view skip_boms_and_space(std::string_view text) {
  // One pass is not enough, because white space may hide another BOM. For BOM, two spaces, BOM,
  // newline, space: the first pass takes the BOM and both spaces, the second takes the rest, the
  // third removes nothing and ends the loop. Comparing sizes suffices, since text is only ever cut
  // from the front.
  for (;;) {
    const std::string_view next = trim_unicode_whitespace_start(skip_boms(text));
    if (next.size() == text.size()) return text;
    text = next;
  }
}

// One character of UTF-8 text: its code point (U+FFFD for a malformed byte) and length.
std::pair<char32_t, std::size_t> next_char(std::string_view s) {
  // Reads s[0] unchecked, so the caller must pass non-empty text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the sequence length. 0 marks a continuation byte (0x80 to 0xBF) standing
  // where a character should start.
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A malformed or cut-off sequence counts as one byte, so a scan moves forward and can pick up
  // again at the next byte.
  if (n == 0 || s.size() < n) return {U'\uFFFD', 1};
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C2 85 that leaves 2, and the loop then makes (2 << 6) | 5 = 0x85.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

std::string printable_header(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return "<none>";
  const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return plain ? std::string(*value) : "<none>";
}

// The order of the tests decides the answer when several fit: empty, sse, html, binary, json-like,
// text.
std::string_view body_kind(std::string_view body) {
  const std::string_view rest = skip_boms_and_space(body);
  if (rest.empty()) return "empty";
  if (body_looks_like_sse(rest)) return "sse";
  // The first 4,096 characters, and their first 256 with ASCII letters lower-cased.
  std::string head;
  bool binary = false;
  std::size_t offset = 0;
  for (std::size_t count = 0; count < 4096 && offset < rest.size(); ++count) {
    const auto [cp, len] = next_char(rest.substr(offset));
    // The opening tags looked for below are at most 14 bytes long, so a short lower-cased head is
    // enough to match them whatever their case.
    if (count < 256) {
      std::string_view piece = rest.substr(offset, len);
      for (char c : piece) head += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // U+FFFD counts as binary even when it is validly encoded in the body, because a lossy
    // conversion to UTF-8 leaves it where bytes could not be decoded. Tab, LF and CR are the only
    // characters below 0x20 that text may hold.
    if (cp == U'\uFFFD' || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F)) {
      binary = true;
    }
    offset += len;
  }
  // Tested before the binary flag, so an HTML page with a few undecodable bytes is still reported
  // as html.
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (std::string_view(head).starts_with(tag)) return "html";
  }
  // Comes before the JSON test: a body that starts with "{" but contains a NUL is
  // binary-or-encoded.
  if (binary) return "binary-or-encoded";
  if (rest.front() == '{' || rest.front() == '[') return "json-like";
  return "text";
}

// Built outside the coroutine (see blocking.h).
auto error_row_task(std::shared_ptr<usage::RequestLog> log, usage::ErrorRow row) {
  // The lambda owns both the log and the row, so the work on the blocking pool refers to nothing
  // in the coroutine that started it.
  return [log = std::move(log), row = std::move(row)]() -> Result<void> {
    // Exceptions become an AppError here, which leaves the awaiting code with a single failure
    // path to handle.
    try {
      return log->log_error_with_context(row);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::database(fmt::format("usage 记录任务失败: {}", e.what())));
    } catch (...) {
      return std::unexpected(AppError::database("usage 记录任务失败: unknown"));
    }
  };
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, ProxyError>> read_request_body_limited(BodyStream& body,
                                                                                         std::uint64_t limit) {
  std::string out;
  for (;;) {
    BodyRead read = co_await body.next();
    if (!read) co_return std::unexpected(ProxyError::internal(fmt::format("Failed to read request body: {}", read.error())));
    // An empty optional is the end of the body; an empty chunk is not, and reading goes on after
    // it.
    if (!*read) co_return out;
    // Checked before appending, so `out` never grows past the limit. A body of exactly `limit`
    // bytes passes: with limit 5, "abc" then "de" is accepted, "abc" then "def" (6) is refused.
    if (out.size() + (*read)->size() > limit) co_return std::unexpected(ProxyError::request_body_too_large(limit));
    out += **read;
  }
}

std::expected<std::string, ProxyError> read_request_body_limited(std::string body, std::uint64_t limit) {
  if (body.size() > limit) return std::unexpected(ProxyError::request_body_too_large(limit));
  return body;
}

std::expected<std::string, ProxyError> decode_codex_request_body(HeaderMap& headers, std::string body) {
  const auto coding = content_encoding::get_content_encoding(headers);
  if (!coding) return body;
  const auto tokens = content_encoding::encoding_tokens(*coding);
  // The whole list is checked before anything is decoded, so "gzip, compress" fails without the
  // gzip layer being touched. The empty list needs its own test because all_of is true for it.
  if (tokens.empty() || !std::all_of(tokens.begin(), tokens.end(), content_encoding::is_single_supported)) {
    return std::unexpected(ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *coding)));
  }
  logger()->debug("[Codex] 解压请求体: content-encoding={}", *coding);
  auto decoded = content_encoding::decompress_body_with_limit(*coding, body, kRequestBodyMaxBytes);
  if (!decoded) {
    const content_encoding::DecompressError& e = decoded.error();
    // Too much output is kept apart from corrupt data, since the two give the client different
    // errors.
    if (e.kind == content_encoding::DecompressError::Kind::OutputTooLarge) {
      logger()->warn("[Codex] 请求体解压后超过大小上限 ({}, limit={})", *coding, e.limit);
      return std::unexpected(ProxyError::request_body_too_large(e.limit));
    }
    logger()->warn("[Codex] 请求体解压失败 ({}): {}", *coding, e.to_string());
    return std::unexpected(
        ProxyError::invalid_request(fmt::format("Failed to decompress request body ({}): {}", *coding, e.to_string())));
  }
  // The result has two layers: the outer one holds a decompression failure, the inner one is empty
  // when nothing was decoded, which is reported like an unsupported coding.
  if (!*decoded) {
    return std::unexpected(ProxyError::invalid_request(fmt::format("Unsupported request content-encoding: {}", *coding)));
  }
  // These headers describe the encoded body and would be wrong for the decoded one. They go only
  // after success, so a failed call leaves `headers` as it was.
  headers.remove("content-encoding");
  headers.remove("content-length");
  headers.remove("transfer-encoding");
  return std::move(**decoded);
}

std::string endpoint_with_query(std::string_view uri, std::string_view endpoint) {
  const std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(endpoint);
  // With a trailing "?" the index q + 1 equals the size of `uri`; substr accepts that and yields
  // an empty query, so the "?" is kept.
  return fmt::format("{}?{}", endpoint, uri.substr(q + 1));
}

std::uint16_t forward_error_status(const ProxyError& error) {
  using K = ProxyError::Kind;
  switch (error.kind()) {
    case K::AlreadyRunning: return 409;
    case K::NotRunning:
    case K::NoAvailableProvider:
    case K::AllProvidersCircuitOpen:
    case K::NoProvidersConfigured:
    case K::MaxRetriesExceeded: return 503;
    case K::ForwardFailed: return 502;
    // Passed on without a range check, so a status such as 1000 is recorded as it came.
    case K::UpstreamError: return error.upstream_status();
    case K::ConfigError:
    case K::InvalidRequest: return 400;
    case K::TransformError: return 422;
    case K::Timeout: return 504;
    case K::AuthError: return 401;
    case K::CodexQuotaProtected:
    case K::CodexOfficialLoginPaused: return 403;
    // Takes every kind without a case above, the two body-too-large kinds among them; a newly
    // added kind is recorded as 500 until it gets a case.
    default: return 500;
  }
}

namespace {

std::expected<boost::json::value, ProxyError> request_body_or_error(
    std::expected<boost::json::value, formats::json::JsonError> parsed, bool as_invalid_request) {
  // Moved rather than copied, so the parsed tree is handed on without duplicating its nodes.
  if (parsed) return std::move(*parsed);
  std::string message = fmt::format("Failed to parse request body: {}", parsed.error().to_string());
  return std::unexpected(as_invalid_request ? ProxyError::invalid_request(std::move(message))
                                            : ProxyError::internal(std::move(message)));
}

}  // namespace

std::expected<boost::json::value, ProxyError> parse_request_body(std::string_view bytes, bool as_invalid_request) {
  return request_body_or_error(formats::json::parse(bytes), as_invalid_request);
}

boost::json::storage_ptr json_arena(std::size_t text_bytes, std::size_t bytes_per_text_byte) {
  constexpr std::size_t kMinFirstBlock = 4096;
  // With a factor of 2, 1,000 bytes of text would ask for 2,000 and get the 4,096 minimum, while
  // 10,000 bytes ask for 20,000.
  return arena_storage(std::max(kMinFirstBlock, text_bytes * bytes_per_text_byte));
}

std::expected<boost::json::value, ProxyError> parse_request_body_on_arena(std::string_view bytes) {
  // The parsed tree takes up to about twice the text, and the first block is that rounded up to a
  // power of two; the forwarder copies it onto an arena of each attempt's own.
  return request_body_or_error(formats::json::parse(bytes, json_arena(bytes.size(), 2)),
                               /*as_invalid_request=*/false);
}

bool body_requests_stream(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  const boost::json::value* stream = object != nullptr ? object->if_contains("stream") : nullptr;
  // get_bool() requires a value that holds a bool, so is_bool() has to be tested first.
  return stream != nullptr && stream->is_bool() && stream->get_bool();
}

boost::asio::awaitable<forwarder::ForwardOutcome> forward_through_chain(const ProxyState& state,
                                                                       const RequestContext& context,
                                                                       const HttpRequest& request,
                                                                       std::string_view endpoint,
                                                                       const boost::json::value& body, AppType app,
                                                                       const forwarder::ForwarderSeams& seams) {
  forwarder::RequestForwarder forwarder(context.forwarder_settings(state), seams);
  forwarder::RequestExtensions extensions{.header_cases = &request.header_cases};
  // Awaited here rather than returned as an awaitable: the forwarder and the extensions live in
  // this coroutine's frame and must outlast the forward.
  co_return co_await forwarder.forward_with_retry(request.method, endpoint, body, request.headers, extensions, app,
                                                  context.providers);
}

void adopt_forward_failure(RequestContext& context, forwarder::ForwardError& failure) {
  // Without a provider in the failure the context keeps the one it had; the model below is
  // overwritten either way, so one from an earlier step cannot linger.
  if (failure.provider) context.provider = std::move(*failure.provider);
  context.upstream_model = std::move(failure.outbound_model);
}

std::optional<ActiveConnectionGuard> adopt_forward_result(RequestContext& context, forwarder::ForwardResult& result) {
  std::optional<ActiveConnectionGuard> guard = std::move(result.connection_guard);
  // Moving from an optional leaves it engaged with a moved-from guard; the reset makes `result`
  // plainly hold none.
  result.connection_guard.reset();
  context.provider = std::move(result.provider);
  context.upstream_model = std::move(result.outbound_model);
  return guard;
}

boost::asio::awaitable<void> log_forward_error(const ProxyState& state, const RequestContext& context,
                                               const ProxyError& error, bool is_stream) {
  // The user's request-logging switch covers failed requests as well.
  if (state.request_log == nullptr || !usage_logging_enabled(state)) co_return;
  usage::ErrorRow row;
  row.request_id = new_uuid_v4();
  row.provider_id = context.provider.id;
  row.app_type = std::string(context.app_name);
  // The model sent upstream, or the one the client asked for when no outbound model is known.
  row.model = context.upstream_model.value_or(context.request_model);
  row.request_model = context.request_model;
  row.status_code = forward_error_status(error);
  row.error_message = get_error_message(error);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->steady_now() - context.start_time).count();
  // Clamped because a negative difference cast to an unsigned type would become an enormous
  // latency.
  row.latency_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  row.is_streaming = is_stream;
  row.session_id = context.session_id;
  if (database::BatchWriter* writer = state.request_log->batch_writer()) {
    // Queued: the answer does not wait for the database (only for room in a full queue).
    std::unique_ptr<database::BatchJob> job = state.request_log->error_job(std::move(row));
    // The same job goes to submit() after a refusal, so try_submit() must leave it in place when
    // it returns false.
    if (!writer->try_submit(job)) co_await writer->submit(std::move(job));
    co_return;
  }
  auto task = error_row_task(state.request_log, std::move(row));
  Result<void> written = co_await run_blocking(std::move(task));
  // The failure ends here as a warning; the client's answer does not depend on the row.
  if (!written) logger()->warn("记录失败请求日志失败: {}", written.error().to_string());
}

bool body_looks_like_sse(std::string_view text) {
  const std::string_view rest = trim_unicode_whitespace_start(skip_boms(text));
  // Matched case-sensitively and only at the very start. The bare ":" is a comment line in an
  // event stream.
  for (std::string_view prefix : {"data:", "event:", "id:", "retry:", ":"}) {
    if (rest.starts_with(prefix)) return true;
  }
  return false;
}

std::string body_diagnostics_suffix(const HeaderMap& headers, std::string_view body) {
  // The byte count is that of the whole body, including any BOM and white space that body_kind
  // skips.
  return fmt::format("(content-type: {}; content-encoding: {}; body-bytes: {}; body-kind: {}; content omitted)",
                     printable_header(headers, "content-type"), printable_header(headers, "content-encoding"),
                     body.size(), body_kind(body));
}

ProxyError upstream_body_parse_error(std::string_view message, std::string_view error_text, const HeaderMap& headers,
                                     std::string_view body) {
  return ProxyError::transform(fmt::format("{}: {} {}", message, error_text, body_diagnostics_suffix(headers, body)));
}

ProxyError aggregate_fallback_error(ProxyError error, const HeaderMap& headers, std::string_view body) {
  // The result is a TransformError itself, so an error of that kind contributes only its payload;
  // any other kind contributes its display text, which would otherwise be lost with the change of
  // kind.
  const std::string base = error.kind() == ProxyError::Kind::TransformError ? error.text() : error.to_string();
  return ProxyError::transform(fmt::format("{} {}", base, body_diagnostics_suffix(headers, body)));
}

HeaderMap rebuilt_json_headers(HeaderMap upstream) {
  response_processor::strip_entity_headers_for_rebuilt_body(upstream);
  response_processor::strip_hop_by_hop_response_headers(upstream);
  // append() adds a value instead of replacing one, so the upstream's type has to be removed
  // first.
  upstream.remove("content-type");
  upstream.append("content-type", "application/json");
  return upstream;
}

}  // namespace vevodaz::proxy::handlers
