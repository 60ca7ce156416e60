#include "engine/proxy/claude_responses/markdown_link_context.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/unicode_text.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::providers::markdown_link_context {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::uint32_t kNoBracket = MarkdownBracketPairs::kNone;

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Tab, line feed, form feed, carriage return or space: what makes a line blank.
bool is_line_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The byte length of the white-space character at `i`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) ? 1 : 0;
  std::size_t next = i;
  return is_unicode_white_space(scalar_at(text, i, next)) ? next - i : 0;
}

bool is_control(std::int32_t c) { return (c >= 0 && c <= 31) || (c >= 127 && c <= 159); }

bool has_white_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte <= 0x20 || byte == 0x7f) return true;
      ++i;
      continue;
    }
    std::size_t next = i;
    const std::int32_t c = scalar_at(text, i, next);
    if (is_control(c) || is_unicode_white_space(c)) return true;
    i = next;
  }
  return false;
}

// Odd run of backslashes directly before `i`, counted back to `limit`.
bool escaped(std::string_view text, std::size_t i, std::size_t limit = 0) {
  std::size_t run = 0;
  while (i > limit && text[i - 1] == '\\') {
    --i;
    ++run;
  }
  return run % 2 == 1;
}

struct Line {
  std::size_t start;
  std::size_t end;  // after its "\n"
  std::size_t content_end;  // before its "\n"
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({start, text.size(), text.size()});
      break;
    }
    lines.push_back({start, nl + 1, nl});
    start = nl + 1;
  }
  return lines;
}

// ---- code blocks ----

struct Container {
  bool quote = false;
  std::size_t width = 0;  // list items: the columns their content is indented by
};

struct Fence {
  std::vector<Container> containers;
  char character = '`';
  std::size_t length = 0;
};

std::size_t count_spaces(std::string_view text, std::size_t from, std::size_t end) {
  std::size_t n = 0;
  while (from + n < end && text[from + n] == ' ') ++n;
  return n;
}

std::size_t run_length(std::string_view text, std::size_t from, std::size_t end, char c) {
  std::size_t n = 0;
  while (from + n < end && text[from + n] == c) ++n;
  return n;
}

// Walks the fence's containers from the line start; the offset after their prefixes, or none
// when one of them does not continue.
std::optional<std::size_t> continue_containers(std::string_view text, const Line& line, const Fence& fence) {
  std::size_t pos = line.start;
  for (const Container& container : fence.containers) {
    if (container.quote) {
      const std::size_t spaces = count_spaces(text, pos, line.content_end);
      if (spaces > 3 || pos + spaces >= line.content_end || text[pos + spaces] != '>') return std::nullopt;
      pos += spaces + 1;
      if (pos < line.content_end && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      continue;
    }
    std::size_t columns = 0;
    while (columns < container.width && pos < line.content_end && (text[pos] == ' ' || text[pos] == '\t')) {
      columns = text[pos] == ' ' ? columns + 1 : (columns / 4 + 1) * 4;
      ++pos;
    }
    if (columns < container.width) return std::nullopt;
  }
  return pos;
}

bool closes_fence(std::string_view text, const Line& line, std::size_t pos, const Fence& fence) {
  const std::size_t spaces = count_spaces(text, pos, line.content_end);
  if (spaces >= 4) return false;
  pos += spaces;
  const std::size_t run = run_length(text, pos, line.content_end, fence.character);
  if (run < 3 || run < fence.length) return false;
  for (std::size_t i = pos + run; i < line.end; ++i) {
    if (!is_line_blank_byte(text[i])) return false;
  }
  return true;
}

// Reads the quote and list markers at the start of a line; `o` ends after the last one read.
std::vector<Container> read_containers(std::string_view text, const Line& line, std::size_t& o) {
  std::vector<Container> containers;
  while (true) {
    const std::size_t spaces = count_spaces(text, o, line.content_end);
    if (spaces > 3 || o + spaces >= line.content_end) break;
    const std::size_t p = o + spaces;
    const char c = text[p];
    if (c == '>') {
      o = p + 1;
      if (o < line.content_end && (text[o] == ' ' || text[o] == '\t')) ++o;
      containers.push_back({true, 0});
      continue;
    }
    std::size_t m = kNone;
    if (c == '-' || c == '+' || c == '*') {
      m = p;
    } else {
      const std::size_t digits = [&] {
        std::size_t n = 0;
        while (p + n < line.content_end && text[p + n] >= '0' && text[p + n] <= '9') ++n;
        return n;
      }();
      if (digits >= 1 && digits <= 9 && p + digits < line.content_end &&
          (text[p + digits] == ')' || text[p + digits] == '.')) {
        m = p + digits;
      }
    }
    if (m == kNone || m + 1 >= line.content_end) break;
    std::size_t content = 0;
    if (text[m + 1] == ' ') {
      std::size_t n = count_spaces(text, m + 1, line.content_end);
      if (n > 4) n = 1;
      content = m + 1 + n;
    } else if (text[m + 1] == '\t') {
      content = m + 2;
    } else {
      break;
    }
    containers.push_back({false, content - o});
    o = content;
  }
  return containers;
}

void mark(std::vector<std::uint8_t>& mask, std::size_t from, std::size_t to) {
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(from), mask.begin() + static_cast<std::ptrdiff_t>(to), 1);
}

void mark_code_blocks(std::string_view text, const std::vector<Line>& lines, MarkdownLinkContext& context) {
  bool previous_blank = true;
  bool in_indented = false;
  std::optional<Fence> fence;
  for (const Line& line : lines) {
    bool blank = true;
    for (std::size_t i = line.start; i < line.end && blank; ++i) blank = is_line_blank_byte(text[i]);
    if (fence) {
      if (auto pos = continue_containers(text, line, *fence)) {
        mark(context.code_mask, line.start, line.end);
        if (closes_fence(text, line, *pos, *fence)) fence.reset();
        previous_blank = blank;
        continue;
      }
      fence.reset();
    }
    std::size_t columns = 0;
    for (std::size_t i = line.start; i < line.content_end && (text[i] == ' ' || text[i] == '\t'); ++i) {
      columns = text[i] == ' ' ? columns + 1 : (columns / 4 + 1) * 4;
    }
    const bool indented = columns >= 4;
    if ((previous_blank && indented) || (in_indented && (blank || indented))) {
      mark(context.code_mask, line.start, line.end);
      in_indented = true;
      previous_blank = blank;
      continue;
    }
    std::size_t o = line.start;
    std::vector<Container> containers = read_containers(text, line, o);
    const std::size_t spaces = count_spaces(text, o, line.content_end);
    if (spaces < 4 && o + spaces < line.content_end) {
      const std::size_t p = o + spaces;
      const char c = text[p];
      if (c == '`' || c == '~') {
        const std::size_t run = run_length(text, p, line.content_end, c);
        const bool backtick_in_info =
            c == '`' && text.substr(p + run, line.content_end - p - run).find('`') != std::string_view::npos;
        if (run >= 3 && !backtick_in_info) {
          mark(context.code_mask, line.start, line.end);
          fence = Fence{std::move(containers), c, run};
        }
      }
    }
    in_indented = false;
    previous_blank = blank;
  }
  if (fence && fence->containers.empty()) context.open_fence_at_end = MarkdownOpenFence{fence->character, fence->length};
}

// Inline code spans. Closing runs are found through per-length lists of the backtick runs, so
// unmatched openers never rescan the text.
void mark_code_spans(std::string_view text, std::vector<std::uint8_t>& code) {
  std::unordered_map<std::size_t, std::vector<std::size_t>> runs_by_length;
  for (std::size_t i = text.find('`'); i < text.size(); i = text.find('`', i)) {
    if (code[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '`' && code[j] == 0) ++j;
    runs_by_length[j - i].push_back(i);
    i = j;
  }
  if (runs_by_length.empty()) return;
  std::unordered_map<std::size_t, std::size_t> cursors;
  for (std::size_t i = text.find('`'); i < text.size(); i = text.find('`', i)) {
    if (code[i] != 0 || escaped(text, i)) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < text.size() && text[run_end] == '`' && code[run_end] == 0) ++run_end;
    const std::size_t r = run_end - i;
    std::size_t close = kNone;
    if (auto found = runs_by_length.find(r); found != runs_by_length.end()) {
      std::size_t& cursor = cursors[r];
      const auto& starts = found->second;
      while (cursor < starts.size() && starts[cursor] < run_end) ++cursor;
      if (cursor < starts.size()) close = starts[cursor];
    }
    if (close == kNone) {
      i = run_end;
      continue;
    }
    mark(code, i, close + r);
    i = close + r;
  }
}

// ---- definitions ----

// The destination of a definition line after its ":", or none when the line is no definition.
std::optional<std::string> definition_destination(std::string_view rest) {
  rest = trim_unicode_whitespace_start(rest);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '<') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '>' && !escaped(rest, i, 1)) return std::string(rest.substr(1, i - 1));
    }
    return std::nullopt;
  }
  std::size_t level = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == '\\') {
      i = std::min(rest.size(), i + 2);
      continue;
    }
    if (c == '(') {
      ++level;
    } else if (c == ')') {
      if (level == 0) return std::nullopt;
      --level;
    } else if (level == 0 && white_space_at(rest, i) > 0) {
      break;
    }
    ++i;
  }
  if (level != 0) return std::nullopt;
  return std::string(rest.substr(0, i));
}

void read_definitions(std::string_view text, const std::vector<Line>& lines, MarkdownLinkContext& context) {
  for (const Line& line : lines) {
    if (line.start >= line.content_end || context.code_mask[line.start] != 0) continue;
    const std::size_t spaces = count_spaces(text, line.start, line.content_end);
    const std::size_t open = line.start + spaces;
    if (spaces > 3 || open >= line.content_end || text[open] != '[') continue;
    std::size_t depth = 0;
    std::size_t close = kNone;
    for (std::size_t i = open + 1; i < line.content_end; ++i) {
      if (text[i] == '[' && !escaped(text, i)) {
        ++depth;
      } else if (text[i] == ']' && !escaped(text, i)) {
        if (depth == 0) {
          close = i;
          break;
        }
        --depth;
      }
    }
    if (close == kNone || close + 1 >= line.content_end || text[close + 1] != ':') continue;
    std::string label = normalize_markdown_reference_label(text.substr(open + 1, close - open - 1));
    if (label.empty()) continue;
    auto destination = definition_destination(text.substr(close + 2, line.content_end - close - 2));
    if (!destination) continue;
    context.definitions.push_back({std::move(label), std::move(*destination), line.start, line.end});
  }
}

// ---- brackets and uses ----

// Backslashes directly before `i` that are outside code, counted back to the nearest code byte.
bool escaped_outside_code(std::string_view text, const std::vector<std::uint8_t>& code, std::size_t i) {
  std::size_t run = 0;
  while (i > 0 && text[i - 1] == '\\' && code[i - 1] == 0) {
    --i;
    ++run;
  }
  return run % 2 == 1;
}

// Visits only the brackets (found with memchr), asking each whether an odd run of backslashes
// outside code stands before it: the same pairing as a walk over every byte.
void pair_brackets(std::string_view text, MarkdownLinkContext& context) {
  auto& pairs = context.brackets;
  pairs.close_of_open.assign(text.size(), kNoBracket);
  pairs.open_of_close.assign(text.size(), MarkdownBracketPairs::Open{});
  std::vector<std::size_t> stack;
  std::size_t next_open = text.find('[');
  std::size_t next_close = text.find(']');
  while (next_open != std::string_view::npos || next_close != std::string_view::npos) {
    const bool is_open = next_open < next_close;
    const std::size_t i = is_open ? next_open : next_close;
    if (is_open) {
      next_open = text.find('[', i + 1);
    } else {
      next_close = text.find(']', i + 1);
    }
    if (context.code_mask[i] != 0 || escaped_outside_code(text, context.code_mask, i)) continue;
    if (is_open) {
      stack.push_back(i);
    } else if (!stack.empty()) {
      const std::size_t open = stack.back();
      stack.pop_back();
      pairs.close_of_open[open] = static_cast<std::uint32_t>(i);
      const bool image = open > 0 && text[open - 1] == '!' && !escaped(text, open - 1);
      pairs.open_of_close[i] = {static_cast<std::uint32_t>(open), image};
    }
  }
}

// The normalised label of `raw`: `raw` itself when it is already normal (ASCII without white
// space or capitals, the usual case), else the normalised text kept in `storage`.
std::string_view label_key(std::string_view raw, std::string& storage) {
  const bool normal = std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte > 0x20 && byte < 0x7f && !(byte >= 'A' && byte <= 'Z');
  });
  if (normal) return raw;
  storage = normalize_markdown_reference_label(raw);
  return storage;
}

void read_uses(std::string_view text, MarkdownLinkContext& context) {
  if (context.definitions.empty()) return;
  std::unordered_set<std::string_view> labels;
  labels.reserve(context.definitions.size());
  for (const auto& d : context.definitions) labels.insert(d.label);

  const auto& close_of_open = context.brackets.close_of_open;
  std::string first_storage;
  std::string second_storage;
  std::size_t definition = 0;  // the first definition whose line does not end before p
  std::size_t p = 0;
  while ((p = text.find('[', p)) != std::string_view::npos) {
    while (definition < context.definitions.size() && context.definitions[definition].line_end <= p) ++definition;
    const bool in_definition = definition < context.definitions.size() &&
                               context.definitions[definition].line_start <= p;
    if (context.code_mask[p] != 0 || in_definition || close_of_open[p] == kNoBracket || escaped(text, p)) {
      ++p;
      continue;
    }
    const std::size_t c = close_of_open[p];
    if (c + 1 < text.size() && text[c + 1] == '(') {
      p = c + 1;
      continue;
    }
    std::string_view label = label_key(text.substr(p + 1, c - p - 1), first_storage);
    std::size_t end = c + 1;
    if (c + 1 < text.size() && text[c + 1] == '[') {
      const std::size_t c2 = close_of_open[c + 1];
      if (c2 == kNoBracket) {
        p = c + 1;
        continue;
      }
      std::string_view second = label_key(text.substr(c + 2, c2 - c - 2), second_storage);
      if (!second.empty()) label = second;
      end = c2 + 1;
    }
    if (!label.empty() && labels.contains(label)) {
      const bool image = p > 0 && text[p - 1] == '!' && !escaped(text, p - 1);
      context.uses.push_back({std::string(label), image ? p - 1 : p, end, image});
    }
    p = std::max(end, p + 1);
  }
}

// ---- inline links ----

// Answers "where does the plain destination that starts at d end?" without rescanning: the scan
// stops at the first ")", "<", ">" or white space met at nesting level 0, which is the first such
// byte whose parenthesis depth (counted from the text's start) equals the depth before d.
class DestinationIndex {
 public:
  explicit DestinationIndex(std::string_view text) : depth_before_(text.size() + 1, 0) {
    std::int32_t depth = 0;
    bool literal = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      depth_before_[i] = depth;
      const char c = text[i];
      if (literal) {
        literal = false;
        continue;
      }
      if (c == '\\') {
        literal = true;
        continue;
      }
      if (c == ')' || c == '<' || c == '>' || white_space_at(text, i) > 0) {
        stops_[depth].push_back(static_cast<std::uint32_t>(i));
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
    }
    depth_before_[text.size()] = depth;
  }

  // The first stop at or after d, or kNone.
  std::size_t stop_from(std::size_t d) const {
    auto found = stops_.find(depth_before_[d]);
    if (found == stops_.end()) return kNone;
    auto it = std::lower_bound(found->second.begin(), found->second.end(), static_cast<std::uint32_t>(d));
    return it == found->second.end() ? kNone : *it;
  }

 private:
  std::vector<std::int32_t> depth_before_;
  std::unordered_map<std::int32_t, std::vector<std::uint32_t>> stops_;
};

// Where the next ">" that no backslash escapes lies, for every offset; built on first use so that
// unclosed "](<" never rescan the text.
class AngleCloseIndex {
 public:
  explicit AngleCloseIndex(std::string_view text) : next_(text.size() + 1, kNone) {
    for (std::size_t i = text.size(); i-- > 0;) {
      next_[i] = (text[i] == '>' && !escaped(text, i)) ? i : next_[i + 1];
    }
  }
  std::size_t from(std::size_t i) const { return next_[i]; }

 private:
  std::vector<std::size_t> next_;
};

struct LinkIndexes {
  std::optional<DestinationIndex> plain;
  std::optional<AngleCloseIndex> angle;
};

// The end of the inline link whose destination starts at d, or none.
std::optional<std::size_t> inline_link_end(std::string_view text, std::size_t d, LinkIndexes& indexes) {
  if (d < text.size() && text[d] == '<') {
    if (!indexes.angle) indexes.angle.emplace(text);
    const std::size_t close = indexes.angle->from(d + 1);
    if (close == kNone) return std::nullopt;
    auto suffix = markdown_link_suffix_end(text.substr(close + 1));
    if (!suffix) return std::nullopt;
    return close + 1 + *suffix;
  }
  if (!indexes.plain) indexes.plain.emplace(text);
  const std::size_t stop = indexes.plain->stop_from(d);
  if (stop == kNone) return std::nullopt;
  const char c = text[stop];
  if (c == ')') return stop + 1;
  if (c == '<' || c == '>') return std::nullopt;
  auto suffix = markdown_link_suffix_end(text.substr(stop));
  if (!suffix) return std::nullopt;
  return stop + *suffix;
}

// The text between the "<" at lt and the next ">", when no other "<" comes first (a "<" inside
// would make it invalid as an autolink destination anyway). Looking only up to the next "<"
// keeps a run of unclosed "<" linear.
std::optional<std::string_view> autolink_inner(std::string_view text, std::size_t lt) {
  std::size_t next_open = text.find('<', lt + 1);
  if (next_open == std::string_view::npos) next_open = text.size();
  const std::string_view window = text.substr(lt + 1, next_open - lt - 1);
  const std::size_t gt = window.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  return window.substr(0, gt);
}

void mark_links(std::string_view text, MarkdownLinkContext& context) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  auto add = [&](std::size_t from, std::size_t to) {
    if (from < to) ranges.emplace_back(from, to);
  };
  LinkIndexes indexes;
  for (std::size_t c = text.find("]("); c != std::string_view::npos; c = text.find("](", c + 1)) {
    if (context.code_mask[c] != 0) continue;
    const auto open = context.brackets.open_of_close[c];
    if (open.offset == kNoBracket) continue;
    auto end = inline_link_end(text, c + 2, indexes);
    if (!end) continue;
    const std::size_t from = (open.is_image && open.offset > 0) ? open.offset - 1 : open.offset;
    add(from, *end);
  }
  // Inline links may nest: their ranges are merged before marking. Uses, definition lines and
  // autolinks are each disjoint and in text order, so they are marked directly.
  std::sort(ranges.begin(), ranges.end());
  std::size_t marked_to = 0;
  for (const auto& [from, to] : ranges) {
    const std::size_t start = std::max(from, marked_to);
    if (start < to) mark(context.link_mask, start, to);
    marked_to = std::max(marked_to, to);
  }
  for (const auto& use : context.uses) mark(context.link_mask, use.start, use.end);
  for (const auto& definition : context.definitions) {
    mark(context.link_mask, definition.line_start, definition.line_end);
  }
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    if (context.code_mask[lt] != 0 || escaped(text, lt)) continue;
    auto inner_text = autolink_inner(text, lt);
    if (!inner_text) continue;
    const std::string_view inner = *inner_text;
    const std::size_t gt = lt + 1 + inner.size();
    if (has_http_url_scheme(inner) && is_valid_markdown_autolink_destination(inner)) {
      mark(context.link_mask, lt, gt + 1);
    }
  }
}

// True when the url has no white space or control character, no backslash, "<" or ">", and
// balanced parentheses: it can stand unbracketed as a destination.
bool is_plain_url(std::string_view url) {
  if (url.empty() || has_white_space_or_control(url)) return false;
  std::size_t level = 0;
  for (char c : url) {
    if (c == '\\' || c == '<' || c == '>') return false;
    if (c == '(') ++level;
    if (c == ')') {
      if (level == 0) return false;
      --level;
    }
  }
  return level == 0;
}

bool starts_with_followed_by_suffix(std::string_view after, std::string_view prefix) {
  if (prefix.empty() || !after.starts_with(prefix)) return false;
  return markdown_link_suffix_end(after.substr(prefix.size())).has_value();
}

bool starts_with_angled(std::string_view after, std::string_view inner) {
  if (after.size() < inner.size() + 2 || after[0] != '<' || after.substr(1, inner.size()) != inner ||
      after[inner.size() + 1] != '>') {
    return false;
  }
  return markdown_link_suffix_end(after.substr(inner.size() + 2)).has_value();
}

}  // namespace

MarkdownLinkContext scan_markdown_link_context(std::string_view text) {
  MarkdownLinkContext context;
  context.code_mask.assign(text.size(), 0);
  context.link_mask.assign(text.size(), 0);
  if (text.empty()) return context;
  if (text.size() >= kNoBracket) {
    std::fill(context.code_mask.begin(), context.code_mask.end(), 1);
    return context;
  }
  const std::vector<Line> lines = split_lines(text);
  mark_code_blocks(text, lines, context);
  mark_code_spans(text, context.code_mask);
  read_definitions(text, lines, context);
  pair_brackets(text, context);
  read_uses(text, context);
  mark_links(text, context);
  return context;
}

MarkdownLinkedUrls::MarkdownLinkedUrls(std::string_view text, const std::vector<std::uint8_t>& code_mask,
                                       const std::vector<MarkdownReferenceDefinition>& definitions,
                                       const std::vector<MarkdownReferenceUse>& uses,
                                       const MarkdownBracketPairs& brackets)
    : text_(text), definitions_(definitions) {
  for (std::size_t c = text.find("]("); c != std::string_view::npos; c = text.find("](", c + 1)) {
    if (c < code_mask.size() && code_mask[c] != 0) continue;
    if (c >= brackets.open_of_close.size()) continue;
    const auto open = brackets.open_of_close[c];
    if (open.offset == kNoBracket || open.is_image) continue;
    inline_targets_.push_back(c + 2);
  }
  for (const auto& use : uses) {
    if (!use.is_image) used_labels_.push_back(use.label);
  }
  std::sort(used_labels_.begin(), used_labels_.end());
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    if ((lt < code_mask.size() && code_mask[lt] != 0) || escaped(text, lt)) continue;
    if (auto inner = autolink_inner(text, lt)) autolinks_.push_back(*inner);
  }
  std::sort(autolinks_.begin(), autolinks_.end());
}

bool MarkdownLinkedUrls::contains(std::string_view url, std::string_view destination) const {
  const bool plain = !inline_targets_.empty() && is_plain_url(url);
  for (std::size_t d : inline_targets_) {
    const std::string_view after = text_.substr(d);
    if (starts_with_followed_by_suffix(after, destination)) return true;
    if (plain && starts_with_followed_by_suffix(after, url)) return true;
    if (starts_with_angled(after, url) || starts_with_angled(after, destination)) return true;
  }
  for (const auto& definition : definitions_) {
    bool same = definition.destination == url || definition.destination == destination;
    if (!same) {
      auto own = markdown_link_destination(definition.destination);
      same = own && *own == destination;
    }
    if (same && std::binary_search(used_labels_.begin(), used_labels_.end(), std::string_view(definition.label))) {
      return true;
    }
  }
  if (autolinks_.empty()) return false;
  for (std::string_view candidate : {url, destination}) {
    if (is_valid_markdown_autolink_destination(candidate) &&
        std::binary_search(autolinks_.begin(), autolinks_.end(), candidate)) {
      return true;
    }
  }
  return false;
}

bool contains_markdown_link_to_url_with_context(std::string_view text, std::string_view url,
                                                std::string_view destination,
                                                const std::vector<std::uint8_t>& code_mask,
                                                const std::vector<MarkdownReferenceDefinition>& definitions,
                                                const std::vector<MarkdownReferenceUse>& uses,
                                                const MarkdownBracketPairs& brackets) {
  return MarkdownLinkedUrls(text, code_mask, definitions, uses, brackets).contains(url, destination);
}

bool has_http_url_scheme(std::string_view text) {
  return starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
}

std::optional<std::string> markdown_link_destination(std::string_view url) {
  const std::string_view trimmed = trim_unicode_whitespace(url);
  if (!has_http_url_scheme(trimmed)) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) return std::nullopt;
      ++i;
      continue;
    }
    std::size_t next = i;
    if (is_control(scalar_at(trimmed, i, next))) return std::nullopt;
    i = next;
  }
  std::string out;
  out.reserve(trimmed.size() + 8);
  for (char c : trimmed) {
    switch (c) {
      case '\\': out += "%5C"; break;
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      default: out += c;
    }
  }
  return out;
}

std::string normalize_markdown_reference_label(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool ascii = true;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t blank = white_space_at(text, i);
    if (blank > 0) {
      pending_space = !joined.empty();
      i += blank;
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    std::size_t next = i;
    scalar_at(text, i, next);
    if (static_cast<unsigned char>(text[i]) >= 0x80) ascii = false;
    joined.append(text.substr(i, next - i));
    i = next;
  }
  if (!ascii) return unicode_lower(joined);
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return joined;
}

bool is_valid_markdown_autolink_destination(std::string_view text) {
  if (text.empty() || has_white_space_or_control(text)) return false;
  return text.find_first_of("<>\\") == std::string_view::npos;
}

std::optional<std::size_t> markdown_link_suffix_end(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == ')') return 1;
  if (white_space_at(s, 0) == 0) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t blank = white_space_at(s, i);
    if (blank == 0) break;
    i += blank;
  }
  if (i >= s.size()) return std::nullopt;
  if (s[i] == ')') return i + 1;
  const char opener = s[i];
  if ((opener != '"' && opener != '\'' && opener != '(') || s.size() - i <= 1) return std::nullopt;
  const char closer = opener == '(' ? ')' : opener;
  std::size_t close = kNone;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == closer && !escaped(s, j, i + 1)) {
      close = j;
      break;
    }
  }
  if (close == kNone) return std::nullopt;
  i = close + 1;
  while (i < s.size()) {
    const std::size_t blank = white_space_at(s, i);
    if (blank == 0) break;
    i += blank;
  }
  if (i < s.size() && s[i] == ')') return i + 1;
  return std::nullopt;
}

}  // namespace vevodaz::proxy::providers::markdown_link_context
