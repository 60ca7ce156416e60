/*
 * Holds the promise checks that the fuzz targets and the corpus tests share: each gives the first
 * broken promise as a message, or nullopt when none is found. The input checks take their choices
 * from the leading bytes and treat the rest as a body, a request or a text; input too short to
 * hold those choices passes. Stream converters and filters run once on the whole body and again on
 * cut copies, and the outputs must agree after made-up ids are masked. Requests are translated or
 * repaired, then written as JSON and read back. The frame checks also stand alone, so tests can
 * hand them streams built by hand.
 */
#include "engine/proxy/converter_checks/stream_promises.h"

#include "engine/proxy/converter_checks/check_tools.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/sse.h"
#include "engine/proxy/privacy_filter/filter.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/providers/codex_responses_arguments.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/codex_native/copilot_item_ids.h"
#include "engine/proxy/claude_responses/markdown_link_context.h"
#include "engine/proxy/codex_native/late_arguments.h"
#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/codex_anthropic/stream.h"
#include "engine/proxy/codex_chat/stream.h"
#include "engine/proxy/claude_gemini/stream.h"
#include "engine/proxy/claude_responses/stream_driver.h"
#include "engine/core/provider.h"
#include "engine/proxy/providers/claude_reasoning.h"
#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/codex_anthropic/transform.h"
#include "engine/proxy/codex_chat/moonshot_schema.h"
#include "engine/proxy/codex_chat/request.h"
#include "engine/proxy/codex_native/kimi_history.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/codex_native/xai_sanitize.h"
#include "engine/proxy/claude_gemini/request.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::converter_checks {
namespace {

namespace json = boost::json;
namespace providers = vevodaz::proxy::providers;

// Filled by read_frame. Once that succeeds, data is an object whose type member equals name, and
// index_of relies on this.
struct Event {
  std::string name;
  json::value data;
};

// One frame as an event, or what is wrong with it.
std::optional<std::string> read_frame(const std::string& frame, std::size_t at, Event& event) {
  // Messages carry the frame's position and its full text, so a failure can be read without
  // running the input again.
  const auto wrong = [&](std::string_view what) { return fmt::format("frame {}: {}: {}", at, what, frame); };
  // The two tests together mean the frame has a newline, so the find below cannot miss, and the
  // name starts at offset 7, right after "event: ".
  if (!frame.starts_with("event: ") || !frame.ends_with("\n\n")) return wrong("not one event frame");
  const std::size_t line_end = frame.find('\n');
  event.name = frame.substr(7, line_end - 7);
  const std::string_view rest = std::string_view(frame).substr(line_end + 1);
  if (!rest.starts_with("data: ")) return wrong("no data line");
  // Drops the 6 characters of "data: " and the 2 closing newlines: for "data: {}\n\n", 10
  // characters long, it takes 2 from offset 6, which is "{}". The size cannot fall below 8 here,
  // since the prefix holds no newline and the frame ends with two.
  const std::string_view data = rest.substr(6, rest.size() - 8);
  if (data.find('\n') != std::string_view::npos) return wrong("more than one data line");
  auto parsed = formats::json::parse(data);
  if (!parsed) return wrong("data is not JSON");
  event.data = std::move(*parsed);
  const json::object* object = event.data.if_object();
  const json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  // A missing type, a type that is not a string and data that is not an object all end here, so
  // later code may call as_object without a test of its own.
  if (type == nullptr || !type->is_string() || type->get_string() != event.name) {
    return wrong("data's type is not the event's name");
  }
  return std::nullopt;
}

std::optional<std::uint64_t> index_of(const json::value& data) {
  const json::value* index = data.as_object().if_contains("index");
  if (index == nullptr) return std::nullopt;
  if (const std::uint64_t* u = index->if_uint64()) return *u;
  if (const std::int64_t* i = index->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Puts no separator between frames, so comparing two joined outputs compares their bytes and not
// how they were divided into frames.
std::string joined(const std::vector<std::string>& frames) {
  std::string text;
  for (const std::string& f : frames) text += f;
  return text;
}

// Takes the parser by value and feeds it the chunks in order, then calls finish once for what it
// still holds. Callers build a new parser for each run, so nothing carries over from one way of
// cutting to the next.
template <class Parser>
std::vector<std::string> run(Parser parser, const std::vector<std::string_view>& chunks, bool* read_error) {
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    for (auto& f : parser.feed(chunk)) out.push_back(std::move(f));
  }
  for (auto& f : parser.finish()) out.push_back(std::move(f));
  // Only some parsers have take_error. For the others *read_error is left as it was, so the caller
  // has to set it to false first. It is asked after finish, so an error found at the end of the
  // input counts too.
  if constexpr (requires(Parser& p) { p.take_error(); }) {
    if (read_error != nullptr) *read_error = parser.take_error().has_value();
  }
  return out;
}

// The same id goes into each run of the two converters that write Responses events, so the id
// handed to them is no source of difference between the runs.
constexpr std::string_view kFixedResponseId = "resp_fixed";

// Builds a new converter on each call, with cap as its limit and the other optional settings
// empty. A value outside the enum gives no frames, which both frame checks report as "no frame at
// all".
std::vector<std::string> convert(StreamConverter converter, std::size_t cap,
                                 const std::vector<std::string_view>& chunks, bool* read_error) {
  switch (converter) {
    case StreamConverter::ChatToAnthropic:
      return run(providers::streaming::ChatToAnthropicConverter(cap), chunks, read_error);
    case StreamConverter::ResponsesToAnthropic:
      return run(providers::streaming_responses::ResponsesToAnthropicConverter(std::nullopt, std::nullopt, cap),
                 chunks, read_error);
    case StreamConverter::GeminiToAnthropic:
      return run(providers::streaming_gemini::GeminiToAnthropicConverter(nullptr, std::nullopt, std::nullopt,
                                                                         std::nullopt, cap),
                 chunks, read_error);
    case StreamConverter::AnthropicToResponses:
      return run(providers::streaming_codex_anthropic::AnthropicToResponsesState(
                     codex_tools(), std::string(kFixedResponseId), cap),
                 chunks, read_error);
    case StreamConverter::ChatToResponses:
      return run(providers::streaming_codex_chat::ChatToResponsesState(codex_tools(), std::string(kFixedResponseId),
                                                                        cap),
                 chunks, read_error);
  }
  return {};
}

// Gives views into body, which has to outlive them. A body of 16 bytes at size 7 gives pieces of
// 7, 7 and 2, and an empty body gives none, so a parser then sees only finish. size must not be 0,
// or the loop would not advance.
std::vector<std::string_view> pieces(std::string_view body, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
  return out;
}

}  // namespace

providers::codex::CodexToolContext codex_tools() {
  // Parsed on the first call and kept; the context is built from it anew on each call. The value()
  // call would throw if the literal stopped being valid JSON.
  static const json::value body = formats::json::parse(
      R"({"tools":[{"type":"function","name":"shell","parameters":{}},{"type":"custom","name":"apply_patch"},)"
      R"({"type":"function","name":"Read","parameters":{}}]})").value();
  return providers::codex::build_codex_tool_context_from_request(body);
}

// Walks the frames once as a small state machine: started and ended follow the message, open and
// stopped follow the block indexes. The order of the tests matters: the end is tested first, so
// even a ping after it is refused, and ping and error come before the test for message_start, so
// both may open a stream.
std::optional<std::string> check_anthropic_stream(const std::vector<std::string>& frames,
                                                  AnthropicAllowances allowances) {
  bool started = false;
  bool ended = false;
  std::set<std::uint64_t> open;
  std::set<std::uint64_t> stopped;
  for (std::size_t at = 0; at < frames.size(); ++at) {
    Event event;
    if (auto wrong = read_frame(frames[at], at, event)) return wrong;
    const auto broken = [&](std::string_view what) { return fmt::format("frame {}: {}: {}", at, what, frames[at]); };
    const std::string& name = event.name;
    if (ended) return broken("a frame after the end");
    if (name == "ping") continue;
    if (name == "error") {
      ended = true;
      continue;
    }
    if (name == "message_stop") {
      // The allowance covers a stream that is nothing but message_stop. With a second frame beside
      // it, a stop before message_start is refused as usual.
      if (!started && !(allowances.lone_message_stop && frames.size() == 1)) return broken("message_stop before message_start");
      ended = true;
      continue;
    }
    if (name == "message_start") {
      if (started) return broken("a second message_start");
      started = true;
      continue;
    }
    // From here on an event needs message_start before it. message_delta is then accepted anywhere
    // up to the end, with no rule about open blocks.
    if (!started) return broken("before message_start");
    if (name == "message_delta") continue;
    const std::optional<std::uint64_t> index = index_of(event.data);
    if (name == "content_block_start") {
      if (!index) return broken("a block start without an index");
      // Looking in stopped as well as open makes an index usable once per stream: start 0, stop 0,
      // start 0 is refused, while start 0, start 1 is fine because several blocks may be open
      // together.
      if (open.contains(*index) || stopped.contains(*index)) return broken("a block index started again");
      open.insert(*index);
    } else if (name == "content_block_delta" || name == "content_block_stop") {
      if (!index) return broken("without an index");
      const bool late = stopped.contains(*index);
      // delta_after_stop excuses only a delta for a block that has already been stopped. A second
      // stop, or a delta for an index that was never started, is still refused.
      if (!open.contains(*index) && !(late && allowances.delta_after_stop && name == "content_block_delta")) {
        return broken(late ? "after its block's stop" : "before its block's start");
      }
      if (name == "content_block_stop") {
        open.erase(*index);
        stopped.insert(*index);
      }
    } else {
      return broken("an unknown event");
    }
  }
  if (!frames.empty() && !ended) return std::string("the stream ends without message_stop or error");
  // Reached only for an empty list: the line above leaves that case alone so that it gets a
  // message of its own.
  if (frames.empty()) return std::string("no frame at all");
  return std::nullopt;
}

// Checks the form of each frame and where the terminal event stands, not the order of the events
// between.
std::optional<std::string> check_responses_stream(const std::vector<std::string>& frames) {
  if (frames.empty()) return std::string("no frame at all");
  for (std::size_t at = 0; at < frames.size(); ++at) {
    Event event;
    if (auto wrong = read_frame(frames[at], at, event)) return wrong;
    const bool terminal = event.name == "response.completed" || event.name == "response.incomplete" ||
                          event.name == "response.failed";
    // One comparison covers both faults. In a stream of three frames, response.completed at
    // position 1 gives true against false, and a delta at position 2 gives false against true;
    // both are refused. So exactly one terminal event passes, in last place.
    if (terminal != (at + 1 == frames.size())) {
      return fmt::format("frame {}: {}: {}", at, terminal ? "a terminal event before the end" : "the last event is not terminal",
                         frames[at]);
    }
  }
  return std::nullopt;
}

// Replaces each UUID and each long hexadecimal run with a single "*", so that ids made up anew in
// each run do not make equal outputs look different. Prefixes around them stay, and two different
// ids become the same text, so a mix-up between such ids does not show in the comparison.
std::string mask_made_up_ids(std::string_view text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The length of the UUID or the run of 32 or more hexadecimal digits at `at`, or 0.
  const auto made_up_at = [&](std::size_t at) -> std::size_t {
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t pos = at;
    // Tries the 36 characters of a UUID first: 8, 4, 4, 4 and 12 digits with dashes between. A
    // group that comes up short, or a missing dash, leaves the loop and the plain run is measured
    // from the same start.
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
      if (g > 0) {
        if (pos >= text.size() || text[pos] != '-') break;
        ++pos;
      }
      std::size_t n = 0;
      while (n < kGroups[g] && pos < text.size() && hex(text[pos])) ++n, ++pos;
      if (n != kGroups[g]) break;
      if (g + 1 == std::size(kGroups)) return pos - at;
    }
    // A run of 40 digits fails as a UUID at the ninth character, where a dash should be, and is
    // then taken whole as a run; one of 31 digits stays in the text.
    std::size_t run = 0;
    while (at + run < text.size() && hex(text[at + run])) ++run;
    return run >= 32 ? run : 0;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // An id may start only where a hexadecimal run starts. With 9 digits before the first dash,
    // the last 8 would otherwise pass as the first group of a UUID and be masked. It also means a
    // long run is not measured again from each of its digits.
    if (at == 0 || !hex(text[at - 1])) {
      if (const std::size_t n = made_up_at(at); n > 0) {
        out += '*';
        at += n;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

const char* stream_converter_name(StreamConverter converter) {
  switch (converter) {
    case StreamConverter::ChatToAnthropic: return "Chat to Anthropic";
    case StreamConverter::ResponsesToAnthropic: return "Responses to Anthropic";
    case StreamConverter::GeminiToAnthropic: return "Gemini to Anthropic";
    case StreamConverter::AnthropicToResponses: return "Anthropic to Responses";
    case StreamConverter::ChatToResponses: return "Chat to Responses";
  }
  return "?";
}

std::optional<std::string> check_stream_input(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  // One byte makes two choices: the remainder picks the converter, and values of 128 and above
  // pick the small event cap, so the body can also be tried against a limit that is easy to reach.
  const auto converter = static_cast<StreamConverter>(static_cast<unsigned char>(input[0]) % kStreamConverterCount);
  const std::size_t cap = static_cast<unsigned char>(input[0]) >= 128 ? kSmallEventCap
                                                                       : providers::streaming::kMaxPendingEventBytes;
  const std::string_view body = input.substr(2);
  // Scales the second byte to the body: with 100 bytes, 0 cuts at 0, 128 at 50 and 255 at 99. The
  // cut therefore stays below the size of a body that is not empty, and a cut at 0 makes the first
  // piece empty.
  const std::size_t cut = body.size() * static_cast<unsigned char>(input[1]) / 256;
  const auto named = [&](const std::string& what) { return fmt::format("{}: {}", stream_converter_name(converter), what); };

  bool read_error = false;
  // The whole-body run is the reference, and the only one whose read error is asked for.
  const std::vector<std::string> whole = convert(converter, cap, {body}, &read_error);
  std::optional<std::string> broken;
  if (converter == StreamConverter::AnthropicToResponses || converter == StreamConverter::ChatToResponses) {
    broken = check_responses_stream(whole);
  } else if (!read_error) {
    broken = check_anthropic_stream(whole, {.lone_message_stop = converter == StreamConverter::ChatToAnthropic,
                                            .delta_after_stop = converter == StreamConverter::ChatToAnthropic});
  }
  if (broken) return named(*broken);

  // Both sides have to be masked, since each run may make up its own ids.
  const std::string expected = mask_made_up_ids(joined(whole));
  // Two pieces at the chosen cut let the input aim at one place; pieces of 7 bytes break the body
  // all along its length, inside names, JSON and characters of several bytes.
  const std::vector<std::vector<std::string_view>> cuts = {{body.substr(0, cut), body.substr(cut)}, pieces(body, 7)};
  for (const auto& chunks : cuts) {
    const std::string got = mask_made_up_ids(joined(convert(converter, cap, chunks, nullptr)));
    if (got != expected) {
      return named(fmt::format("other frames when the body comes in {} pieces (first cut at {}):\n{}\nwhole:\n{}",
                               chunks.size(), chunks.front().size(), got, expected));
    }
  }
  return std::nullopt;
}

namespace {

// Builds a new filter on each call, so the whole and the cut runs start from the same state. The
// cases have to stay in the order of the names in filter_name, which takes the same remainder.
std::vector<std::string> filter(unsigned char pick, const std::vector<std::string_view>& chunks) {
  switch (pick % 4) {
    case 0:
      return run(providers::responses_late_arguments::LateArgumentsRepair(), chunks, nullptr);
    case 1: {
      // Gives the rewrite a request with the function "search" inside the namespace "mcp", so that
      // its restore map is built from a real declaration.
      static const json::value body = formats::json::parse(
          R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})").value();
      return run(providers::transform_codex_responses_xai_sanitize::XaiNativeStreamRewrite(
                     providers::transform_codex_responses_namespace::namespace_restore_map(body)),
                 chunks, nullptr);
    }
    case 2:
      return run(providers::copilot_responses::StableItemIdFilter(), chunks, nullptr);
    default:
      return run(providers::codex_compaction::NativeCompactionFilter(), chunks, nullptr);
  }
}

const char* filter_name(unsigned char pick) {
  static constexpr const char* kNames[] = {"late arguments", "xAI rewrite", "Copilot item ids", "compaction"};
  return kNames[pick % 4];
}

}  // namespace

// Three promises are tested in turn: each output frame is one closed block, as many blocks go out
// as came in, and the output does not depend on how the body is cut.
std::optional<std::string> check_filter_input(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  const auto pick = static_cast<unsigned char>(input[0]);
  const std::string_view body = input.substr(2);
  const std::size_t cut = body.size() * static_cast<unsigned char>(input[1]) / 256;
  const auto named = [&](const std::string& what) { return fmt::format("{}: {}", filter_name(pick), what); };

  // The blocks that came in: every non-blank block of the text, and its unterminated rest.
  const std::string text = formats::text::lossy_utf8(body);
  // Counts on the decoded text, not the raw bytes. Blank blocks are left out, so a filter that
  // sends one on as a frame fails the count below.
  std::size_t blocks_in = 0;
  sse::SseBlocks blocks(text);
  while (auto block = blocks.next()) {
    if (!trim_unicode_whitespace(*block).empty()) ++blocks_in;
  }
  if (!trim_unicode_whitespace(blocks.rest()).empty()) ++blocks_in;

  const std::vector<std::string> whole = filter(pick, {body});
  for (std::size_t at = 0; at < whole.size(); ++at) {
    const std::string& frame = whole[at];
    // A blank line inside the block would end it early (a block that itself ends with LF CR
    // meets its closing blank line in a separator of its own: the same lines either way).
    const std::string_view block = std::string_view(frame).substr(0, frame.size() >= 2 ? frame.size() - 2 : 0);
    if (!frame.ends_with("\n\n") || block.find("\n\n") != std::string_view::npos ||
        block.find("\n\r\n") != std::string_view::npos) {
      return named(fmt::format("frame {} is not one block closed by its blank line: {}", at, frame));
    }
  }
  // The compaction filter adds the turn's compaction item, as an item of its own.
  std::size_t added = 0;
  if (pick % 4 == 3) {
    // Matches the exact text, with type as the first member of item, and looks at the event name
    // only at the start of the block.
    const auto compaction_item = [](std::string_view block) {
      return block.starts_with("event: response.output_item.done") &&
             block.find(R"("item":{"type":"compaction")") != std::string_view::npos;
    };
    // Compaction items already in the input are ordinary blocks and counted in blocks_in, so only
    // the surplus is extra. With 5 blocks in, 1 of them such an item, and 2 such items out, added
    // is 1 and 6 frames are expected.
    std::size_t given = 0;
    sse::SseBlocks again(text);
    while (auto block = again.next()) given += compaction_item(*block);
    given += compaction_item(again.rest());
    for (const std::string& frame : whole) added += compaction_item(frame);
    // These counts are unsigned, so without the test a lost item would wrap around to a huge
    // number. With added at 0, the loss shows as too few frames below.
    added = added > given ? added - given : 0;
  }
  if (whole.size() != blocks_in + added) {
    return named(fmt::format("{} blocks came in, {} went out:\n{}", blocks_in, whole.size(), joined(whole)));
  }
  // The same masked comparison as for the converters: the filter may make up ids, but nothing else
  // may vary with the cuts.
  const std::string expected = mask_made_up_ids(joined(whole));
  for (const auto& chunks : {std::vector<std::string_view>{body.substr(0, cut), body.substr(cut)}, pieces(body, 7)}) {
    const std::string got = mask_made_up_ids(joined(filter(pick, chunks)));
    if (got != expected) {
      return named(fmt::format("other blocks when the body comes in {} pieces:\n{}\nwhole:\n{}", chunks.size(), got,
                               expected));
    }
  }
  return std::nullopt;
}

// Uses one leading byte, for the cut: with 10 bytes after it, a value of 64 cuts at 10 * 64 / 256
// = 2.
std::optional<std::string> check_sse_split_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::string_view bytes = input.substr(1);
  const std::size_t cut = bytes.size() * static_cast<unsigned char>(input[0]) / 256;
  // Takes out all finished blocks after each chunk, as a reader of a live stream would. The
  // brackets and the "tail:" mark keep the boundaries visible: "[a][b]tail:" and "[ab]tail:"
  // differ, though the joined text is the same.
  const auto split = [](const std::vector<std::string_view>& chunks) {
    sse::SseBuffer buffer;
    std::string out;
    for (std::string_view chunk : chunks) {
      buffer.push_bytes(chunk);
      while (auto block = buffer.next_block()) out += "[" + std::string(*block) + "]";
    }
    return out + "tail:" + buffer.take_tail();
  };
  const std::string whole = split({bytes});
  // The buffer gets raw bytes while SseBlocks gets text, so the bytes are decoded first. The two
  // agree only if the buffer replaces malformed UTF-8 in the same way as lossy_utf8.
  const std::string text = formats::text::lossy_utf8(bytes);
  sse::SseBlocks blocks(text);
  std::string read_at_once;
  while (auto block = blocks.next()) read_at_once += "[" + std::string(*block) + "]";
  read_at_once += "tail:" + std::string(blocks.rest());
  if (whole != read_at_once) return fmt::format("the buffer's blocks\n{}\nare not the text's\n{}", whole, read_at_once);
  // Single bytes are the hardest cut: each line ending of two characters and each character of
  // several bytes is split.
  for (const auto& chunks : {std::vector<std::string_view>{bytes.substr(0, cut), bytes.substr(cut)}, pieces(bytes, 7),
                             pieces(bytes, 1)}) {
    if (split(chunks) != whole) return fmt::format("other blocks when the bytes come in {} pieces", chunks.size());
  }
  return std::nullopt;
}

namespace {

// Tests the scanner's result for consistency only: its offsets lie inside the text and its bracket
// tables agree. Whether it read the Markdown correctly is not judged.
std::optional<std::string> check_markdown_context(std::string_view text) {
  namespace md = providers::markdown_link_context;
  const md::MarkdownLinkContext context = md::scan_markdown_link_context(text);
  const std::size_t n = text.size();
  // Has to come first, because the bracket loop below indexes both tables by positions in the
  // text.
  if (context.code_mask.size() != n || context.link_mask.size() != n || context.brackets.close_of_open.size() != n ||
      context.brackets.open_of_close.size() != n) {
    return std::string("markdown: a table is not as long as the text");
  }
  for (const auto& d : context.definitions) {
    // A definition may be an empty range, where a reference use below has to cover at least one
    // character. Both ends are exclusive, so an end equal to the text's length is fine.
    if (d.line_start > d.line_end || d.line_end > n) return std::string("markdown: a definition outside the text");
  }
  for (const auto& u : context.uses) {
    if (u.start >= u.end || u.end > n) return std::string("markdown: a reference use outside the text");
  }
  for (std::size_t open = 0; open < n; ++open) {
    // For "[a]", a pair is held as close_of_open[0] = 2 and open_of_close[2].offset = 0. The range
    // tests stand before the lookup in the second table, so a close outside the text is reported
    // and not used as an index.
    const std::uint32_t close = context.brackets.close_of_open[open];
    if (close == md::MarkdownBracketPairs::kNone) continue;
    if (close <= open || close >= n || context.brackets.open_of_close[close].offset != open) {
      return fmt::format("markdown: the bracket at {} is not paired both ways", open);
    }
  }
  return std::nullopt;
}

// A Claude request made fit for its provider as the forwarder does before it translates: for an
// Anthropic upstream the reasoning vendors' repairs (run twice: the second changes nothing), for
// the others the default adaptive thinking made explicit. Byte `pick` picks the format and the
// provider's base URL; the result is the body the forwarder then translates (or sends). A repair
// that changes its own result is `broken`.
std::expected<json::value, ProxyError> fit_claude_request(json::value request, unsigned char pick,
                                                          std::optional<std::string>& broken) {
  static constexpr std::string_view kFormats[] = {"anthropic", "openai_chat", "openai_responses", "gemini_native"};
  static constexpr std::string_view kBaseUrls[] = {"https://api.deepseek.com/anthropic/", "https://relay.example/v1",
                                                   "https://api.xiaomimimo.com/anthropic"};
  // The remainder picks the format and the quotient the URL, so the two vary independently: 9
  // gives format 1 and URL 9 / 4 = 2, and the values 0 to 11 reach all twelve pairs.
  const std::string_view format = kFormats[pick % std::size(kFormats)];
  Provider provider;
  provider.id = "p";
  provider.settings_config = json::object{
      {"env", json::object{{"ANTHROPIC_BASE_URL", kBaseUrls[pick / std::size(kFormats) % std::size(kBaseUrls)]}}}};
  if (format == "anthropic") {
    providers::claude::normalize_anthropic_messages_for_provider(request, provider, format);
    // The copy is taken after the first repair. The second one fails both when it reports a change
    // and when the value differs, so a wrong return value is caught as well.
    json::value again = request;
    if (providers::claude::normalize_anthropic_messages_for_provider(again, provider, format) || again != request) {
      broken = "a second repair changes the request again";
    }
    return request;
  }
  // A request may be any JSON value here, so model is read only from an object and used only when
  // it is a string; otherwise the step is told of no model.
  const json::value* model = request.is_object() ? request.as_object().if_contains("model") : nullptr;
  providers::transform::make_default_adaptive_thinking_explicit(
      request, model != nullptr && model->is_string() ? std::optional<std::string_view>(model->get_string())
                                                      : std::nullopt);
  if (format == "openai_chat") return providers::transform::anthropic_to_openai_with_reasoning_content(request, true);
  if (format == "openai_responses") {
    return providers::transform_responses::anthropic_to_responses(std::move(request), std::nullopt, false, false);
  }
  return providers::transform_gemini::anthropic_to_gemini_with_shadow(std::move(request), nullptr, std::nullopt,
                                                                    std::nullopt);
}

// A Codex request through the forwarder's Codex steps: to a Chat upstream translated, then the
// Gemini thought-signature placeholders filled and the Moonshot schema rewrite applied; to a
// native Responses upstream the compaction rewrite, the tool-history repair (for the upstreams
// that need it) and the merge of repeated argument keys. Byte `pick` picks the route and the base
// URL. Each repair is done again on its own result and must change nothing; one that does is
// `broken`.
std::expected<json::value, ProxyError> codex_request_steps(json::value request, unsigned char pick,
                                                           std::optional<std::string>& broken) {
  namespace tx = providers::transform_codex_chat;
  static constexpr std::string_view kBaseUrls[] = {"https://api.moonshot.cn/v1", "https://api.deepseek.com",
                                                   "https://relay.example/v1"};
  // Dividing by 2 first leaves out the bit that picks the route: 3 takes the native route with URL
  // 3 / 2 = 1. The Chat route does not use the URL.
  const std::string_view base_url = kBaseUrls[pick / 2 % std::size(kBaseUrls)];
  // Works on a copy, so the body that is passed on has been repaired once. It must get a body that
  // already went through the same repair, or an ordinary first change would count as broken.
  const auto again = [&](std::string_view what, const json::value& body, auto&& repair) {
    json::value twice = body;
    if (repair(twice) || twice != body) broken = fmt::format("a second {} changes the request again", what);
  };
  if (pick % 2 == 0) {
    auto chat = tx::responses_to_chat_completions_with_reasoning(std::move(request), std::nullopt, true);
    // A refused translation goes back as it is: there is no body to repair, and broken stays
    // empty.
    if (!chat) return chat;
    providers::codex_chat_common::fill_gemini_thought_signature_fallback(*chat);
    // Each repair is checked right after it has run, before the next one touches the body, so a
    // message names the step at fault.
    again("thought-signature fill", *chat,
          [](json::value& b) { return providers::codex_chat_common::fill_gemini_thought_signature_fallback(b) > 0; });
    providers::transform_codex_chat_moonshot_schema::wrap_ref_siblings_in_chat_tools(*chat);
    again("schema rewrite", *chat, [](json::value& b) {
      return providers::transform_codex_chat_moonshot_schema::wrap_ref_siblings_in_chat_tools(b) > 0;
    });
    return chat;
  }
  const bool history = providers::transform_codex_responses_kimi_history::upstream_rejects_messages_inside_tool_calls(base_url);
  // The three steps run as one chain and report whether any of them changed the body. The calls
  // stand to the left of "|| changed" on purpose: the other way round, a change in an earlier step
  // would skip the later ones and leave the body half repaired.
  const auto repair = [&](json::value& body) {
    bool changed = providers::codex_compaction::prepare_native_third_party_request(body);
    if (history) changed = providers::transform_codex_responses_kimi_history::repair_tool_history(body) || changed;
    return providers::codex_responses_arguments::dedupe_duplicate_argument_keys(body) > 0 || changed;
  };
  repair(request);
  // Repeats the whole chain, so a late step that gives an earlier one new work is found too.
  again("native request repair", request, repair);
  return request;
}

}  // namespace

std::optional<std::string> check_translation_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // 0 to 4 are plain translations, 5 is the Markdown scan, and 6 and 7 are the forwarder's steps,
  // which take one more byte for their own choice before the JSON starts.
  const unsigned char pick = static_cast<unsigned char>(input[0]) % 8;
  const std::string_view rest = input.substr(1);
  if (pick == 5) return check_markdown_context(rest);
  if (pick >= 6 && rest.empty()) return std::nullopt;
  auto request = formats::json::parse(pick >= 6 ? rest.substr(1) : rest);
  if (!request) return std::nullopt;
  // Only fills the variable until the switch runs; each pick that gets that far assigns it.
  std::expected<json::value, ProxyError> body = std::unexpected(ProxyError::transform("not run"));
  // Indexed by pick. The blank entry keeps the later names in place, as 5 has already returned.
  static constexpr const char* kNames[] = {"Anthropic to Chat", "Anthropic to Responses", "Anthropic to Gemini",
                                           "Responses to Anthropic", "Responses to Chat", "",
                                           "Anthropic made fit for its provider", "Codex through the forwarder's steps"};
  switch (pick) {
    case 0:
      // The flag follows the length of the rest, so both values come up without spending another
      // byte of the input.
      body = providers::transform::anthropic_to_openai_with_reasoning_content(*request, rest.size() % 2 == 0);
      break;
    case 1:
      body = providers::transform_responses::anthropic_to_responses(std::move(*request), std::nullopt, false, false);
      break;
    case 2:
      body = providers::transform_gemini::anthropic_to_gemini_with_shadow(std::move(*request), nullptr, std::nullopt,
                                                                        std::nullopt);
      break;
    case 3:
      body = providers::transform_codex_anthropic::responses_request_to_anthropic(std::move(*request), 4096);
      break;
    case 4:
      body = providers::transform_codex_chat::responses_to_chat_completions_with_reasoning(std::move(*request),
                                                                                          std::nullopt, true);
      break;
    default: {
      std::optional<std::string> broken;
      body = pick == 6 ? fit_claude_request(std::move(*request), static_cast<unsigned char>(rest[0]), broken)
                       : codex_request_steps(std::move(*request), static_cast<unsigned char>(rest[0]), broken);
      // Looked at before the body, because a repair that is not stable counts even when the steps
      // go on to give a result.
      if (broken) return fmt::format("{}: {}", kNames[pick], *broken);
      break;
    }
  }
  // Refusing a request is a valid answer; only a body that was produced has to keep the promise
  // below.
  if (!body) return std::nullopt;
  auto text = formats::json::write_compact(*body);
  if (!text) return fmt::format("{}: the body is not JSON", kNames[pick]);
  auto again = formats::json::parse(*text);
  // Boost.JSON compares objects without regard to the order of their members, so this finds lost
  // or changed values, not a new order.
  if (!again || *again != *body) return fmt::format("{}: the body does not read back as itself: {}", kNames[pick], *text);
  return std::nullopt;
}

std::optional<std::string> check_redaction_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  static constexpr std::string_view kLanguages[] = {"en", "zh", "zh-TW", "ja", "tr"};
  // The first byte picks the labels: 7 gives 7 % 5 = 2, "zh-TW". The remaining bytes go to the
  // filter as they are, malformed UTF-8 included.
  const auto& labels = privacy_filter::RedactionLabels::for_language(
      kLanguages[static_cast<unsigned char>(input[0]) % std::size(kLanguages)]);
  const std::string_view text = input.substr(1);
  const privacy_filter::Filter& filter = privacy_filter::shared_filter();
  const std::vector<privacy_filter::Finding> found = filter.detect(text);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Ends are exclusive and neighbours may touch: 0 to 4 and 4 to 9 pass, 0 to 5 and 4 to 9 do
    // not. Comparing each finding with the one before it is enough, since no span may be empty or
    // run backwards.
    if (found[i].end <= found[i].start || found[i].end > text.size() || (i > 0 && found[i - 1].end > found[i].start)) {
      return fmt::format("finding {} is not a sorted, disjoint span of the text", i);
    }
  }
  const privacy_filter::Redacted first = filter.redact_cow(text, labels);
  // Text is present exactly when something was replaced, so an empty optional means the input
  // stands unchanged and there is nothing to redact again.
  if (first.text.has_value() != (first.count > 0)) return std::string("a redaction's count and text disagree");
  if (!first.text) return std::nullopt;
  // Uses the same labels as the first pass, so what is tested is whether the filter takes its own
  // labels for something to redact.
  const privacy_filter::Redacted again = filter.redact_cow(*first.text, labels);
  // Only a chain longer than the redaction's searches may change again.
  if (again.text && first.passes < privacy_filter::kMaxRedactionPasses) {
    return fmt::format("a second pass changes the redacted text:\n{}\nto:\n{}", *first.text, *again.text);
  }
  return std::nullopt;
}

}  // namespace vevodaz::proxy::converter_checks
