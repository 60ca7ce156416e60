/*
 * Runs HTTP requests for callers that know them only by number, in three steps: fetch checks a
 * request and stores it, send performs it on a pool thread, and read_body hands out the answer's
 * bytes piece by piece. Redirects are followed here rather than by libcurl, so that each target
 * passes the same URL check as the first address. Requests and unread bodies live in one State
 * behind a mutex; pool tasks share its ownership, so it stays valid for them while the plugin goes
 * away. Both kinds of entry draw ids from one counter and are bounded by limits that drop the
 * oldest first.
 */
#include "desktop/http_plugin.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "desktop/access_list.h"
#include "desktop/tessary.h"

namespace vevodaz::desktop {

namespace json = boost::json;

// What the plugin's state holds per id (named, not anonymous: the state type has external linkage).
namespace http_plugin_detail {

struct Request {
  args::ClientConfig config;
  // Shared, not copied: send works on a copy of the Request, and a cancel on the stored entry must
  // reach the transfer running from that copy.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Set once by send and never cleared, so a second send of the same id is refused. It also
  // exempts the entry from the limit on unsent requests.
  bool sent = false;
};

struct Body {
  std::string bytes;
  // Offset of the next unread byte; once it reaches bytes.size(), the next read reports the end.
  std::size_t pos = 0;
};

}  // namespace http_plugin_detail

using http_plugin_detail::Body;
using http_plugin_detail::Request;

namespace {

constexpr std::uint64_t kDefaultMaxRedirections = 10;
constexpr std::size_t kChunk = 64 * 1024;
// Applies to one hop's body; exactly 64 MiB is still accepted, one byte more fails the request.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr std::string_view kCancelled = "Request cancelled";

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char at or above 0x80 may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Accepts visible ASCII without separators, used for both methods and header names: "X-Id" passes,
// while "X Id", "X:Id" and the empty string fail.
bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// A CR or LF would end the header line and let the value start another one, and a NUL would cut it
// short when it is passed on as a C string. An empty value passes.
bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Fallback for answers whose status line carries no reason, as with HTTP/2. A status not listed
// here gets an empty text.
std::string_view canonical_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What one request and its answer leave behind; the two callbacks below fill it while the transfer
// runs, and status is set only after it succeeds.
struct Hop {
  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_big = false;
};

// libcurl calls this once per header line. Names are stored in lower case, which the search for
// "location" in run_send relies on, and repeated headers stay separate entries in the order
// received.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the header list over.
    hop->headers.clear();
    // The reason is whatever follows the second space: "HTTP/1.1 404 Not Found" has spaces at 8
    // and 12 and gives "Not Found"; "HTTP/2 200" has no second one and gives an empty reason.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    hop->reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    hop->headers.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->body.size() + size * n > kMaxBody) {
    hop->too_big = true;
    // Taking fewer bytes than offered makes libcurl abort with a write error; too_big lets
    // perform_once tell this from other failures.
    return 0;
  }
  hop->body.append(data, size * n);
  return size * n;
}

// A non-zero result makes libcurl abort the transfer. This is how a cancel from another thread
// stops a request already on the wire.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Compares scheme, host and port, so a move from http to https on one host counts as different. So
// does a URL that cannot be parsed, which makes the caller drop the credentials.
bool same_host(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_absolute_uri(a);
  auto ub = boost::urls::parse_absolute_uri(b);
  return ua && ub && ua->encoded_host() == ub->encoded_host() && ua->port() == ub->port() &&
         ua->scheme() == ub->scheme();
}

std::expected<Hop, std::string> perform_once(CURL* curl, const std::string& url, const std::string& method,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             const std::optional<std::string>& body,
                                             const args::ClientConfig& config, std::atomic<bool>* cancelled,
                                             std::chrono::milliseconds budget, curl_slist* connect_to) {
  Hop hop;
  // Clears the previous hop's options but keeps the handle's open connections, so a redirect to
  // the same server can reuse one.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Following is left to run_send, which checks each target and adjusts method, body and headers
  // before the next hop.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for timeouts, which does not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancelled);
  // At least 1, because libcurl reads a timeout of 0 as no limit.
  const long budget_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, budget.count()));
  // The smaller of the caller's connect timeout and the time left: with 5000 ms left and the
  // default of 30000, connecting gets 5000. The cap of one day keeps the cast to long within
  // range.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min(budget_ms, static_cast<long>(std::min<std::uint64_t>(
                                           config.connect_timeout_ms.value_or(30000), 24ULL * 3600 * 1000))));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget_ms);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body) {
    // Setting a payload below turns the transfer into a POST; this keeps the caller's verb on the
    // request line, also for a GET with a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // As a browser's fetch does, a POST or PUT without a body is sent with "Content-Length: 0":
  // without any length, servers and the proxies before them may answer 411 or wait for a body.
  static const std::string kNoBody;
  const std::string* payload = body ? &*body : (method == "POST" || method == "PUT") ? &kNoBody : nullptr;
  if (payload) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
    // payload must outlive the transfer, as the caller's body and the static empty string do.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload->data());
  }
  curl_slist* list = nullptr;
  bool has_accept = false;
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "accept") has_accept = true;
    if (lower(name) == "content-type") has_type = true;
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  // The transfer library adds headers of its own unless told not to; the page's request is sent
  // with the headers it named.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  // Otherwise libcurl would label the payload as a URL-encoded form.
  if (payload && !has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  // The handle only borrows the list, so it is freed after the transfer and not before.
  curl_slist_free_all(list);
  // Cancellation and oversize are tested before rc: both also show up there as an aborted
  // transfer, and would otherwise be reported with libcurl's generic text.
  if (cancelled->load()) return std::unexpected(std::string(kCancelled));
  if (hop.too_big) return std::unexpected(std::string("response body too large"));
  if (rc != CURLE_OK) return std::unexpected(fmt::format("error sending request for url ({}): {}", url,
                                                         curl_easy_strerror(rc)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.reason.empty()) hop.reason = canonical_reason(hop.status);
  return hop;
}

}  // namespace

struct HttpPlugin::State {
  State(UrlCheck check, Limits l, std::vector<std::string> to)
      : allowed(std::move(check)), limits(l), connect_to(std::move(to)) {}
  // These three never change after construction, so pool threads read them without the mutex.
  const UrlCheck allowed;
  const Limits limits;
  const std::vector<std::string> connect_to;
  std::mutex mutex;  // guards everything below; never held while a callback runs
  std::map<std::uint32_t, Request> requests;  // by id; ids grow, so the oldest come first
  std::map<std::uint32_t, Body> bodies;
  std::size_t body_bytes = 0;  // the sizes of `bodies`, summed
  std::uint32_t next_id = 1;

  // Both with the mutex held.
  void drop_unsent_past_limit() {
    // Removes the lowest unsent ids until the count fits. With a limit of 2 and requests 1, 3, 5
    // unsent and 2 sent, only 1 goes; sent ones stay so that cancel can still find them.
    std::size_t unsent = 0;
    for (const auto& [id, r] : requests) unsent += !r.sent;
    for (auto it = requests.begin(); it != requests.end() && unsent > limits.max_unsent_requests;) {
      if (it->second.sent) {
        ++it;
        continue;
      }
      it = requests.erase(it);
      --unsent;
    }
  }
  void drop_bodies_past_limit(std::uint32_t keep) {
    // Drops the oldest bodies until both count and byte total fit, passing over `keep`, the answer
    // just stored. That one stays even if it alone exceeds the byte limit; the loop then ends at
    // the end of the map.
    for (auto it = bodies.begin(); it != bodies.end() && (bodies.size() > limits.max_unread_responses ||
                                                          body_bytes > limits.max_unread_bytes);) {
      if (it->first == keep) {
        ++it;
        continue;
      }
      body_bytes -= it->second.bytes.size();
      it = bodies.erase(it);
    }
  }
  void erase_body(std::map<std::uint32_t, Body>::iterator it) {
    body_bytes -= it->second.bytes.size();
    bodies.erase(it);
  }
};

namespace {

// One send with every redirect hop, run on a pool thread.
HttpPlugin::Answer run_send(HttpPlugin::State& state, const Request& req);

}  // namespace

// An empty `allowed` falls back to the access list's own check.
HttpPlugin::HttpPlugin(unsigned threads, UrlCheck allowed, Limits limits, std::vector<std::string> connect_to)
    : state_(std::make_shared<State>(allowed ? std::move(allowed) : UrlCheck(access::http_url_allowed), limits,
                                     std::move(connect_to))),
      pool_(std::make_unique<tessary::BlockingPool>(threads)) {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before this plugin can post a task that creates
  // a handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpPlugin::~HttpPlugin() {
  {
    std::lock_guard lock(state_->mutex);
    // Flags are raised before the pool is torn down, so running transfers abort and queued ones
    // end before connecting, instead of using up their deadline.
    for (auto& [id, r] : state_->requests) r.cancelled->store(true);
  }
  pool_.reset();
}

std::string HttpPlugin::invalid_rid(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

// Checks and stores the request; nothing is sent yet. The normalised URL replaces the given one,
// so the text that was checked is the text that will be used, while a refusal quotes the caller's
// own.
std::expected<std::uint32_t, std::string> HttpPlugin::fetch(args::ClientConfig config) {
  auto normal = access::normalise_http_url(config.url);
  if (!normal || !state_->allowed(*normal)) return std::unexpected(access::scope_refusal(config.url));
  config.url = *normal;
  if (!valid_token(config.method)) return std::unexpected(std::string("invalid HTTP method"));
  for (const auto& [name, value] : config.headers) {
    if (!valid_token(name)) return std::unexpected(std::string("invalid HTTP header name"));
    if (!valid_header_value(value)) return std::unexpected(std::string("failed to parse header value"));
  }
  std::lock_guard lock(state_->mutex);
  std::uint32_t rid = state_->next_id++;
  state_->requests.emplace(rid, Request{std::move(config)});
  state_->drop_unsent_past_limit();
  return rid;
}

// `done` runs on the calling thread when the id is unknown or already sent, otherwise on a pool
// thread. The entry stays in the map during the transfer so that cancel can reach its flag.
void HttpPlugin::send(std::uint32_t rid, std::function<void(Answer)> done) {
  Request req;
  bool known = false;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->requests.find(rid);
    if (it != state_->requests.end() && !it->second.sent) {
      it->second.sent = true;
      req = it->second;
      known = true;
    }
  }
  if (!known) {
    done(std::unexpected(invalid_rid(rid)));
    return;
  }
  pool_->post([state = state_, rid, req = std::move(req), done = std::move(done)]() mutable {
    Answer answer = run_send(*state, req);
    {
      std::lock_guard lock(state->mutex);
      state->requests.erase(rid);
    }
    // The request and this task's hold on the state are released before the callback, which also
    // runs without the mutex.
    req = Request{};
    state.reset();
    done(std::move(answer));
  });
}

namespace {

HttpPlugin::Answer run_send(HttpPlugin::State& state, const Request& req) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all hops: with a limit of 60 s, a first hop of 45 s leaves 15 s for the
  // rest.
  const auto deadline = Clock::now() + state.limits.transfer_deadline;
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("the HTTP client could not be created"));
  curl_slist* connect_to = nullptr;
  for (const auto& entry : state.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  // Working copies, since a redirect may change the URL and method and drop the body or some
  // headers.
  std::string url = req.config.url;
  std::string method = req.config.method;
  auto headers = req.config.headers;
  auto body = req.config.data;
  const std::uint64_t max_hops = req.config.max_redirections.value_or(kDefaultMaxRedirections);
  std::expected<Hop, std::string> hop;
  for (std::uint64_t hops = 0;; ++hops) {
    if (req.cancelled->load()) {
      hop = std::unexpected(std::string(kCancelled));
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      hop = std::unexpected(fmt::format("error sending request for url ({}): {}", url,
                                        curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
      break;
    }
    hop = perform_once(curl, url, method, headers, body, req.config, req.cancelled.get(), left, connect_to);
    if (!hop) break;
    const long s = hop->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    auto loc = std::find_if(hop->headers.begin(), hop->headers.end(),
                            [](const auto& h) { return h.first == "location"; });
    // A limit of 0 hands the redirect itself back as the answer; so does a redirect status without
    // a Location.
    if (!redirect || loc == hop->headers.end() || req.config.max_redirections == 0u) break;
    // A limit of 10 allows eleven requests, hops 0 to 10; a redirect from the last one is an
    // error.
    if (hops >= max_hops) {
      hop = std::unexpected(fmt::format("error following redirect for url ({}): too many redirects", url));
      break;
    }
    boost::urls::url next;
    auto base = boost::urls::parse_absolute_uri(url);
    auto ref = boost::urls::parse_uri_reference(loc->second);
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
      hop = std::unexpected(fmt::format("error following redirect for url ({}): invalid location", url));
      break;
    }
    std::string next_text(next.buffer());
    auto normal = access::normalise_http_url(next_text);
    if (!normal || !state.allowed(*normal)) {
      hop = std::unexpected(access::scope_refusal(next_text));
      break;
    }
    next_text = *normal;
    // A 303, or a 301 or 302 answering a POST, continues as a GET without body and without the
    // headers describing it; HEAD stays HEAD. In other cases, such as 307 or a PUT answered with
    // 301, method and body are repeated.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        auto n = lower(h.first);
        return n == "content-type" || n == "content-length" || n == "content-encoding";
      });
    }
    // Credentials meant for one origin must not follow a redirect to another. They stay removed
    // even if a later hop leads back.
    if (!same_host(url, next_text)) {
      std::erase_if(headers, [](const auto& h) {
        auto n = lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "www-authenticate";
      });
    }
    url = std::move(next_text);
  }
  // The handle goes first, because it still refers to the connect_to list.
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  if (!hop) return std::unexpected(std::move(hop).error());
  json::array hdrs;
  for (auto& [n, v] : hop->headers) hdrs.push_back(json::array{json::string(n), json::string(v)});
  std::uint32_t response_rid;
  {
    std::lock_guard lock(state.mutex);
    response_rid = state.next_id++;
    // Counted before the move on the next line, which leaves hop->body without its bytes.
    state.body_bytes += hop->body.size();
    state.bodies.emplace(response_rid, Body{std::move(hop->body)});
    state.drop_bodies_past_limit(response_rid);
  }
  json::object answer;
  answer["status"] = hop->status;
  answer["statusText"] = hop->reason;
  // The address of the last hop, which differs from the requested one after a redirect.
  answer["url"] = url;
  answer["headers"] = std::move(hdrs);
  answer["rid"] = response_rid;
  return json::value(std::move(answer));
}

}  // namespace

// Returns up to 64 KiB as an array of byte values plus one final flag: 0 after data, 1 alone at
// the end. A body of 100000 bytes gives 65536 values and 0, then 34464 and 0, then just 1. That
// last read forgets the id, so a further one fails; an empty body gives 1 at once.
HttpPlugin::Answer HttpPlugin::read_body(std::uint32_t rid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->bodies.find(rid);
  if (it == state_->bodies.end()) return std::unexpected(invalid_rid(rid));
  Body& b = it->second;
  json::array out;
  if (b.pos >= b.bytes.size()) {
    out.push_back(1);
    state_->erase_body(it);
    return json::value(std::move(out));
  }
  std::size_t n = std::min(kChunk, b.bytes.size() - b.pos);
  out.reserve(n + 1);
  // The cast keeps bytes from 0x80 up positive: 0xFF becomes 255, not -1.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(b.bytes[b.pos + i]));
  out.push_back(0);
  b.pos += n;
  return json::value(std::move(out));
}

void HttpPlugin::cancel(std::uint32_t rid) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->requests.find(rid);
  if (it == state_->requests.end()) return;
  it->second.cancelled->store(true);
  // An unsent request is gone at once, and a later send reports its id as invalid. A sent one is
  // only flagged; its pool task removes the entry when it ends.
  if (!it->second.sent) state_->requests.erase(it);
}

// Frees an answer the caller will not read to its end; an id already read out or dropped is
// ignored.
void HttpPlugin::cancel_body(std::uint32_t rid) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->bodies.find(rid); it != state_->bodies.end()) state_->erase_body(it);
}

}  // namespace vevodaz::desktop
