#include "engine/proxy/claude_responses/url_citations.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/claude_responses/markdown_link_context.h"

namespace vevodaz::proxy::providers::url_citations {
namespace {

namespace json = boost::json;
namespace mlc = markdown_link_context;

struct Citation {
  std::optional<std::uint64_t> start_index;
  std::optional<std::uint64_t> end_index;
  std::string url;  // trimmed
  std::string destination;
  std::string label;  // the title, or the url as given
};

struct Placed {
  std::size_t start;
  std::size_t end;
  std::size_t citation;
};

std::optional<std::uint64_t> index_of(const json::object& annotation, std::string_view key) {
  const json::value* v = annotation.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::vector<Citation> collect_citations(std::span<const json::value> annotations) {
  std::vector<Citation> citations;
  for (const json::value& value : annotations) {
    const json::object* annotation = value.if_object();
    if (annotation == nullptr) continue;
    const json::value* type = annotation->if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "url_citation") continue;
    const json::value* url = annotation->if_contains("url");
    if (url == nullptr || !url->is_string()) continue;
    const std::string_view raw(url->get_string());
    auto destination = mlc::markdown_link_destination(raw);
    if (!destination) continue;
    Citation citation;
    citation.start_index = index_of(*annotation, "start_index");
    citation.end_index = index_of(*annotation, "end_index");
    citation.url = std::string(trim_unicode_whitespace(raw));
    citation.destination = std::move(*destination);
    const json::value* title = annotation->if_contains("title");
    if (title != nullptr && title->is_string() && !trim_unicode_whitespace(title->get_string()).empty()) {
      citation.label = std::string(title->get_string());
    } else {
      citation.label = std::string(raw);
    }
    citations.push_back(std::move(citation));
  }
  return citations;
}

// Byte offsets of every index the citations hold, in one walk over the text (the indexes count
// characters). Pure ASCII needs no walk.
std::vector<std::pair<std::optional<std::size_t>, std::optional<std::size_t>>> byte_ranges(
    std::string_view text, const std::vector<Citation>& citations) {
  std::vector<std::pair<std::optional<std::size_t>, std::optional<std::size_t>>> ranges(citations.size());
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    auto convert = [&](std::optional<std::uint64_t> index) -> std::optional<std::size_t> {
      if (!index || *index > text.size()) return std::nullopt;
      return static_cast<std::size_t>(*index);
    };
    for (std::size_t i = 0; i < citations.size(); ++i) {
      ranges[i] = {convert(citations[i].start_index), convert(citations[i].end_index)};
    }
    return ranges;
  }
  // (character index, citation, is end), sorted by character index.
  std::vector<std::tuple<std::uint64_t, std::size_t, bool>> wanted;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    if (citations[i].start_index) wanted.emplace_back(*citations[i].start_index, i, false);
    if (citations[i].end_index) wanted.emplace_back(*citations[i].end_index, i, true);
  }
  std::sort(wanted.begin(), wanted.end());
  std::size_t byte = 0;
  std::uint64_t character = 0;
  for (const auto& [index, citation, is_end] : wanted) {
    while (character < index && byte < text.size()) {
      std::size_t next = byte;
      scalar_at(text, byte, next);
      byte = next;
      ++character;
    }
    if (character != index) continue;  // past the end of the text
    (is_end ? ranges[citation].second : ranges[citation].first) = byte;
  }
  return ranges;
}

// The cited text may be placed: not blank, and no white space but the plain space.
bool placeable_text(std::string_view cited) {
  if (trim_unicode_whitespace(cited).empty()) return false;
  for (std::size_t i = 0; i < cited.size();) {
    const auto byte = static_cast<unsigned char>(cited[i]);
    if (byte < 0x80) {
      if (byte != ' ' && byte >= 0x09 && byte <= 0x0D) return false;
      ++i;
      continue;
    }
    std::size_t next = i;
    const std::int32_t c = scalar_at(cited, i, next);
    if (c != ' ' && is_unicode_white_space(c)) return false;
    i = next;
  }
  return true;
}

bool any_set(const std::vector<std::uint8_t>& mask, std::size_t from, std::size_t to) {
  return std::any_of(mask.begin() + static_cast<std::ptrdiff_t>(from), mask.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b != 0; });
}

void append_link(std::string& out, std::string_view label_text, std::string_view destination) {
  out += '[';
  out += markdown_link_label(label_text);
  out += "](";
  out += destination;
  out += ')';
}

}  // namespace

std::string text_with_url_citations(std::string_view text, std::span<const json::value> annotations) {
  const std::vector<Citation> citations = collect_citations(annotations);
  if (citations.empty()) return std::string(text);

  const mlc::MarkdownLinkContext context = mlc::scan_markdown_link_context(text);
  std::unordered_set<std::string> linked;
  {
    const mlc::MarkdownLinkedUrls existing(text, context.code_mask, context.definitions, context.uses,
                                           context.brackets);
    for (const Citation& citation : citations) {
      if (existing.contains(citation.url, citation.destination)) linked.insert(citation.destination);
    }
  }

  std::vector<Placed> placed;
  std::vector<std::size_t> unplaced;
  const auto ranges = byte_ranges(text, citations);
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto [start, end] = ranges[i];
    const bool ok = start && end && *start < *end && placeable_text(text.substr(*start, *end - *start)) &&
                    !any_set(context.code_mask, *start, *end) &&
                    (!any_set(context.link_mask, *start, *end) || linked.contains(citations[i].destination));
    if (ok) {
      placed.push_back({*start, *end, i});
    } else {
      unplaced.push_back(i);
    }
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });

  std::string out;
  out.reserve(text.size() + placed.size() * 64);
  std::size_t cursor = 0;
  for (const Placed& entry : placed) {
    if (entry.start < cursor) {
      unplaced.push_back(entry.citation);
      continue;
    }
    out.append(text.substr(cursor, entry.start - cursor));
    const std::string_view cited = text.substr(entry.start, entry.end - entry.start);
    const Citation& citation = citations[entry.citation];
    if (linked.contains(citation.destination)) {
      out.append(cited);
    } else {
      append_link(out, cited, citation.destination);
      linked.insert(citation.destination);
    }
    cursor = entry.end;
  }
  out.append(text.substr(cursor));

  std::string sources;
  for (std::size_t i : unplaced) {
    const Citation& citation = citations[i];
    if (!linked.insert(citation.destination).second) continue;
    if (!sources.empty()) sources += ", ";
    append_link(sources, citation.label, citation.destination);
  }
  if (sources.empty()) return out;
  if (!out.empty()) {
    if (context.open_fence_at_end) {
      if (out.back() != '\n') out += '\n';
      out.append(context.open_fence_at_end->length, context.open_fence_at_end->character);
    }
    out += "\n\n";
  }
  out += "Sources: ";
  out += sources;
  return out;
}

std::string markdown_link_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const std::int32_t c = scalar_at(text, i, next);
    if (is_unicode_white_space(c)) {
      out += ' ';
    } else if ((c >= 0 && c <= 31) || (c >= 127 && c <= 159)) {
      out += "\xEF\xBF\xBD";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c > ' ' && c < 127 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t index) {
  std::size_t byte = 0;
  for (std::size_t character = 0; character < index; ++character) {
    if (byte >= text.size()) return std::nullopt;
    std::size_t next = byte;
    scalar_at(text, byte, next);
    byte = next;
  }
  return byte;
}

}  // namespace vevodaz::proxy::providers::url_citations
