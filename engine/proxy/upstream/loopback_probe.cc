#include "engine/proxy/upstream/loopback_probe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/core/uuid.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/upstream/proxy_resolver.h"

namespace vevodaz::proxy::loopback_probe {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::loopback_probe");
  return l;
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The proxy an ordinary client would take to `url`: "" for a direct connection, none when the
// setting that applies cannot be used (the client cannot be built).
std::optional<std::string> proxy_for(const platform::SystemProxySettings& settings, std::string_view url) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed) return std::string();
  const bool https = parsed->scheme() == "https";
  std::optional<std::string> chosen = https ? settings.https_proxy : settings.http_proxy;
  if (!chosen) chosen = settings.all_proxy;
  if (!chosen) return std::string();
  if (http_client::host_excluded(parsed->host_text(), settings.no_proxy)) return std::string();
  return http_client::normalize_proxy_value(*chosen);
}

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool complete = false;  // the final head has been read
};

// Collects the final response head and stops the transfer at its end, so the body is never read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<Head*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->headers.clear();
    const auto space = line.find(' ');
    head->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (trim(line).empty()) {
    if (head->status >= 200) {
      head->complete = true;
      return 0;  // ends the transfer before the body
    }
    return n;  // an interim 1xx head: the final one follows
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

std::size_t on_body(char*, std::size_t, std::size_t, void*) { return 0; }

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string status_text(long status) {
  const auto reason =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> hijack_reason_blocking(const std::string& origin, const ProbeOptions& options) {
  global_init();
  const auto source = options.system_proxy ? options.system_proxy : platform::SystemProxy::system();
  const std::string url = origin + "/health";
  const std::optional<std::string> proxy = proxy_for(source->current(), url);
  if (!proxy) {
    logger()->debug("[LOOPBACK] 建自检客户端失败，跳过: {}", "系统代理设置不是可用的代理地址");
    return std::nullopt;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    logger()->debug("[LOOPBACK] 建自检客户端失败，跳过: {}", "curl_easy_init failed");
    return std::nullopt;
  }
  const std::string token = new_uuid_v4();
  const std::string header_line = fmt::format("{}: {}", kProbeHeader, token);
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, header_line.c_str()));
  if (!headers) {
    logger()->debug("[LOOPBACK] 建自检客户端失败，跳过: {}", "curl_slist_append failed");
    return std::nullopt;
  }

  Head head;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Explicit proxy and exclusion list: curl reads nothing of the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(h);

  if (!head.complete) {
    const std::string_view detail = error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl_easy_strerror(code);
    return fmt::format("请求失败: {}", detail);
  }
  if (head.status >= 200 && head.status <= 299) {
    for (const auto& [name, value] : head.headers) {
      if (!iequals(name, kProbeHeader)) continue;
      if (visible_ascii(value) && value == token) return std::nullopt;
      break;
    }
  }
  return fmt::format("返回的不是本地路由的响应（HTTP {}）", status_text(head.status));
}

boost::asio::awaitable<std::optional<std::string>> hijack_reason(std::string origin, ProbeOptions options) {
  auto probe = [origin = std::move(origin), options = std::move(options)] {
    return hijack_reason_blocking(origin, options);
  };
  co_return co_await run_blocking(std::move(probe));
}

}  // namespace vevodaz::proxy::loopback_probe
