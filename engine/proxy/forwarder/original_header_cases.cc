#include "engine/proxy/forwarder/original_header_cases.h"

#include <cstddef>

namespace vevodaz::proxy::forwarder {
namespace {

constexpr std::size_t kMaxHeaders = 128;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A request-target byte: visible ASCII or any byte above 0x7F.
bool is_target_char(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

// A header-value byte: tab, visible ASCII, space, or any byte above 0x7F.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Reads a line end at `i` ("\r\n" or "\n"). Returns the offset after it, 0 when the bytes end
// first, or npos when something else stands there.
std::size_t line_end(std::string_view b, std::size_t i) {
  if (i >= b.size()) return 0;
  if (b[i] == '\n') return i + 1;
  if (b[i] == '\r') {
    if (i + 1 >= b.size()) return 0;
    return b[i + 1] == '\n' ? i + 2 : std::string_view::npos;
  }
  return std::string_view::npos;
}

// Parses the request line; returns the offset of the first header line, or npos.
std::size_t request_line(std::string_view b) {
  std::size_t i = 0;
  // Leading empty lines before the request line are tolerated, as HTTP/1 parsers do.
  while (i < b.size() && (b[i] == '\r' || b[i] == '\n')) ++i;
  const std::size_t method_start = i;
  while (i < b.size() && is_token_char(static_cast<unsigned char>(b[i]))) ++i;
  if (i == method_start || i >= b.size() || b[i] != ' ') return std::string_view::npos;
  ++i;
  const std::size_t target_start = i;
  while (i < b.size() && is_target_char(static_cast<unsigned char>(b[i]))) ++i;
  if (i == target_start || i >= b.size() || b[i] != ' ') return std::string_view::npos;
  ++i;
  constexpr std::string_view kVersion = "HTTP/1.";
  if (b.size() < i + kVersion.size() + 1) return std::string_view::npos;
  if (b.substr(i, kVersion.size()) != kVersion) return std::string_view::npos;
  i += kVersion.size();
  if (b[i] < '0' || b[i] > '9') return std::string_view::npos;
  ++i;
  const std::size_t next = line_end(b, i);
  if (next == 0 || next == std::string_view::npos) return std::string_view::npos;
  return next;
}

}  // namespace

OriginalHeaderCases OriginalHeaderCases::from_raw_bytes(std::string_view b) {
  OriginalHeaderCases out;
  std::size_t i = request_line(b);
  if (i == std::string_view::npos) return out;
  while (out.pairs.size() < kMaxHeaders && i < b.size()) {
    // The empty line ends the head.
    if (b[i] == '\n' || b[i] == '\r') break;
    const std::size_t name_start = i;
    while (i < b.size() && is_token_char(static_cast<unsigned char>(b[i]))) ++i;
    if (i >= b.size() || i == name_start || b[i] != ':') break;
    const std::string_view name = b.substr(name_start, i - name_start);
    ++i;
    while (i < b.size() && is_value_char(static_cast<unsigned char>(b[i]))) ++i;
    const std::size_t next = line_end(b, i);
    if (next == 0 || next == std::string_view::npos) break;
    i = next;
    std::string lower(name);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.pairs.emplace_back(std::move(lower), std::string(name));
  }
  return out;
}

}  // namespace vevodaz::proxy::forwarder
