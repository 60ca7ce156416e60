#include "desktop/http_plugin.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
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

namespace {

constexpr std::uint64_t kDefaultMaxRedirections = 10;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr std::string_view kCancelled = "Request cancelled";

struct Request {
  args::ClientConfig config;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool sent = false;
};

struct Body {
  std::string bytes;
  std::size_t pos = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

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

struct Hop {
  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the header list over.
    hop->headers.clear();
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
    return 0;
  }
  hop->body.append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool same_host(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_absolute_uri(a);
  auto ub = boost::urls::parse_absolute_uri(b);
  return ua && ub && ua->encoded_host() == ub->encoded_host() && ua->port() == ub->port() &&
         ua->scheme() == ub->scheme();
}

std::expected<Hop, std::string> perform_once(CURL* curl, const std::string& url, const std::string& method,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             const std::optional<std::string>& body,
                                             const args::ClientConfig& config, std::atomic<bool>* cancelled) {
  Hop hop;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancelled);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config.connect_timeout_ms.value_or(30000)));
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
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
  if (body && !has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  if (cancelled->load()) return std::unexpected(std::string(kCancelled));
  if (hop.too_big) return std::unexpected(std::string("response body too large"));
  if (rc != CURLE_OK) return std::unexpected(fmt::format("error sending request for url ({}): {}", url,
                                                         curl_easy_strerror(rc)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.reason.empty()) hop.reason = canonical_reason(hop.status);
  return hop;
}

}  // namespace

struct HttpPlugin::Impl {
  Impl(unsigned threads, UrlCheck check) : pool(threads), allowed(std::move(check)) {}
  tessary::BlockingPool pool;
  UrlCheck allowed;
  std::mutex mutex;                              // guards the maps and next_id
  std::map<std::uint32_t, Request> requests;
  std::map<std::uint32_t, Body> bodies;
  std::uint32_t next_id = 1;
};

HttpPlugin::HttpPlugin(unsigned threads, UrlCheck allowed)
    : impl_(std::make_shared<Impl>(threads, allowed ? std::move(allowed) : UrlCheck(access::http_url_allowed))) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpPlugin::~HttpPlugin() = default;

std::string HttpPlugin::invalid_rid(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

std::expected<std::uint32_t, std::string> HttpPlugin::fetch(args::ClientConfig config) {
  auto normal = access::normalise_http_url(config.url);
  if (!normal || !impl_->allowed(*normal)) return std::unexpected(access::scope_refusal(config.url));
  config.url = *normal;
  if (!valid_token(config.method)) return std::unexpected(std::string("invalid HTTP method"));
  for (const auto& [name, value] : config.headers) {
    if (!valid_token(name)) return std::unexpected(std::string("invalid HTTP header name"));
    if (!valid_header_value(value)) return std::unexpected(std::string("failed to parse header value"));
  }
  std::lock_guard lock(impl_->mutex);
  std::uint32_t rid = impl_->next_id++;
  impl_->requests.emplace(rid, Request{std::move(config)});
  return rid;
}

void HttpPlugin::send(std::uint32_t rid, std::function<void(Answer)> done) {
  Request req;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->requests.find(rid);
    if (it == impl_->requests.end() || it->second.sent) {
      done(std::unexpected(invalid_rid(rid)));
      return;
    }
    it->second.sent = true;
    req = it->second;
  }
  impl_->pool.post([impl = impl_, rid, req = std::move(req), done = std::move(done)]() mutable {
    auto forget = [&] {
      std::lock_guard lock(impl->mutex);
      impl->requests.erase(rid);
    };
    CURL* curl = curl_easy_init();
    if (!curl) {
      forget();
      done(std::unexpected(std::string("the HTTP client could not be created")));
      return;
    }
    std::string url = req.config.url;
    std::string method = req.config.method;
    auto headers = req.config.headers;
    auto body = req.config.data;
    const std::uint64_t max_hops = req.config.max_redirections.value_or(kDefaultMaxRedirections);
    std::expected<Hop, std::string> hop;
    for (std::uint64_t hops = 0;; ++hops) {
      hop = perform_once(curl, url, method, headers, body, req.config, req.cancelled.get());
      if (!hop) break;
      const long s = hop->status;
      const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      auto loc = std::find_if(hop->headers.begin(), hop->headers.end(),
                              [](const auto& h) { return h.first == "location"; });
      if (!redirect || loc == hop->headers.end() || req.config.max_redirections == 0u) break;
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
      if (!normal || !impl->allowed(*normal)) {
        hop = std::unexpected(access::scope_refusal(next_text));
        break;
      }
      next_text = *normal;
      if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.reset();
        std::erase_if(headers, [](const auto& h) {
          auto n = lower(h.first);
          return n == "content-type" || n == "content-length" || n == "content-encoding";
        });
      }
      if (!same_host(url, next_text)) {
        std::erase_if(headers, [](const auto& h) {
          auto n = lower(h.first);
          return n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "www-authenticate";
        });
      }
      url = std::move(next_text);
    }
    curl_easy_cleanup(curl);
    forget();
    if (!hop) {
      done(std::unexpected(std::move(hop).error()));
      return;
    }
    json::array hdrs;
    for (auto& [n, v] : hop->headers) hdrs.push_back(json::array{json::string(n), json::string(v)});
    std::uint32_t response_rid;
    {
      std::lock_guard lock(impl->mutex);
      response_rid = impl->next_id++;
      impl->bodies.emplace(response_rid, Body{std::move(hop->body)});
    }
    json::object answer;
    answer["status"] = hop->status;
    answer["statusText"] = hop->reason;
    answer["url"] = url;
    answer["headers"] = std::move(hdrs);
    answer["rid"] = response_rid;
    done(json::value(std::move(answer)));
  });
}

HttpPlugin::Answer HttpPlugin::read_body(std::uint32_t rid) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->bodies.find(rid);
  if (it == impl_->bodies.end()) return std::unexpected(invalid_rid(rid));
  Body& b = it->second;
  json::array out;
  if (b.pos >= b.bytes.size()) {
    out.push_back(1);
    impl_->bodies.erase(it);
    return json::value(std::move(out));
  }
  std::size_t n = std::min(kChunk, b.bytes.size() - b.pos);
  out.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(b.bytes[b.pos + i]));
  out.push_back(0);
  b.pos += n;
  return json::value(std::move(out));
}

void HttpPlugin::cancel(std::uint32_t rid) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(rid);
  if (it == impl_->requests.end()) return;
  it->second.cancelled->store(true);
  if (!it->second.sent) impl_->requests.erase(it);
}

void HttpPlugin::cancel_body(std::uint32_t rid) {
  std::lock_guard lock(impl_->mutex);
  impl_->bodies.erase(rid);
}

}  // namespace vevodaz::desktop
