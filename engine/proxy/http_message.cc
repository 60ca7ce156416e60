/*
 * Implements the header map and the small request and response helpers. Names are lower-cased as
 * they enter the map and compared without regard to ASCII case on lookup, so callers may use any
 * spelling. Lookups scan the entries in order, which keeps repeated headers in sequence. The
 * getters and the target helpers return views into the map's or request's own strings, so a result
 * must not outlive them or a change to them.
 */
#include "engine/proxy/http_message.h"

#include <algorithm>

namespace vevodaz::proxy {
namespace {

// Changes only A to Z, whatever the locale; bytes outside ASCII pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_equals(std::string_view lowered, std::string_view other) { return iequals_ascii(lowered, other); }

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.push_back(Entry{lower_ascii(name), std::move(value)});
}

// Closes the gaps in one pass: with names a, b, a, c, a, inserting a keeps slot 0, leaves b, moves
// c to slot 2 and cuts the list to three.
void HeaderMap::insert(std::string_view name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return name_equals(e.name, name); });
  if (first == entries_.end()) {
    append(name, std::move(value));
    return;
  }
  first->value = std::move(value);
  const auto keep = static_cast<std::size_t>(first - entries_.begin());
  std::size_t out = keep + 1;
  for (std::size_t i = keep + 1; i < entries_.size(); ++i) {
    if (name_equals(entries_[i].name, name)) continue;
    // Skips moving an entry onto itself, which could lose its strings.
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

std::size_t HeaderMap::remove(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return name_equals(e.name, name); });
  return before - entries_.size();
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (name_equals(e.name, name)) return std::string_view(e.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (name_equals(e.name, name)) out.emplace_back(e.value);
  }
  return out;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  // Absolute form ("http://host/v1/messages", as some proxies send it): the path after the authority.
  if (!t.starts_with('/')) {
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
      const auto slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

// "/a?" gives an empty query rather than none, and "/a?b?c" gives "b?c".
std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

// The text is sent as given, without being parsed or checked.
HttpResponse HttpResponse::json(std::uint16_t status, std::string json_text) {
  HttpResponse r;
  r.status = status;
  r.headers.append("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace vevodaz::proxy
