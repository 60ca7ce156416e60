// The promises the proxy's converters make about what they send, checked on their output, and the
// runs of one input through a converter that fuzz targets and the corpus replay test share.
//
//   // One input: its first byte picks the converter, the next ones where the input is cut.
//   if (auto broken = converter_checks::check_stream_input(bytes)) report(*broken);
//   if (auto broken = converter_checks::check_redaction_input(bytes)) report(*broken);
//
// An Anthropic event stream: every frame is one "event: <type>\ndata: <JSON>\n\n" whose JSON is
// an object of that "type"; exactly one "message_start" before anything else; a block starts
// before its deltas and its stop, an index starts once, a stopped block takes nothing more; the
// last frame is "message_stop" or one "error", and nothing follows it ("ping" may come anywhere
// before the end). The Chat converter's own allowances stay: an upstream that only says "[DONE]"
// gives "message_stop" alone, and a tool call's block may take arguments after its stop.
// A Responses event stream: every frame one event whose JSON is of its "type"; exactly one of
// "response.completed", "response.incomplete" and "response.failed", and it is last.
// However the input is cut, the frames are the same, once made-up ids are masked.
// Redaction: a second pass over redacted text changes nothing (unless the first ran out of
// searches on a chain of findings each uncovered by the one before).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy::converter_checks {

// What the Anthropic stream check allows beyond the common rules.
struct AnthropicAllowances {
  // "message_stop" as the only frame (an upstream whose whole answer was "[DONE]").
  bool lone_message_stop = false;
  // A delta for a block after its stop (a Chat tool call's late arguments).
  bool delta_after_stop = false;
};

// The first promise `frames` break, or none.
std::optional<std::string> check_anthropic_stream(const std::vector<std::string>& frames,
                                                  AnthropicAllowances allowances = {});
std::optional<std::string> check_responses_stream(const std::vector<std::string>& frames);

// `text` with the made-up parts of ids (UUIDs, runs of 32 or more hexadecimal digits) replaced by
// "*".
std::string mask_made_up_ids(std::string_view text);

// The stream converters, picked by an input's first byte (modulo their count).
enum class StreamConverter { ChatToAnthropic, ResponsesToAnthropic, GeminiToAnthropic, AnthropicToResponses,
                             ChatToResponses };
inline constexpr int kStreamConverterCount = 5;
const char* stream_converter_name(StreamConverter converter);

// Byte 0 picks the converter, byte 1 where the upstream body (the bytes from 2 on) is cut in two;
// the body is converted whole, cut there, and in pieces of 7 bytes. From 128 on, byte 0 also
// gives the converter an event cap of `kSmallEventCap` bytes, which the same promises hold under
// (an event or a held body past it ends the stream the same way however it is cut). The first
// broken promise, or none.
inline constexpr std::size_t kSmallEventCap = 256;
std::optional<std::string> check_stream_input(std::string_view input);

// The filters of native Responses streams (late arguments, the xAI rewrite, Copilot's item ids,
// compaction), picked by byte 0; byte 1 says where the body is cut. A filter passes blocks on one
// for one: as many blocks out as came in, each closed by its blank line, and the same however
// the body is cut.
std::optional<std::string> check_filter_input(std::string_view input);

// Byte 0 picks the whole-answer conversion (a Responses answer to an Anthropic message and to
// its replayed events, byte 1 the web-search limit; an Anthropic message to Responses events; a
// Chat answer and a Gemini answer to an Anthropic message; a Chat answer and an Anthropic message
// to Codex's Responses answer), the rest is the answer's JSON. What comes out stays JSON; a
// message or a Responses answer has its shape (members, block and item kinds with their fields,
// a known stop reason or status, counted usage); every text the answer carries comes out, whole
// and in order (a leading think block of a Chat answer's text may be taken off); a message's
// tool ids are its own (a result names the call right before it, no two calls share an id the
// upstream did not repeat); the events keep the stream promises above.
std::optional<std::string> check_whole_answer_input(std::string_view input);

// The bytes through the event splitter whole, cut where byte 0 says, in pieces of 7 bytes and
// one byte at a time: the same blocks and tail each time, and the same as the blocks of the whole
// text read at once.
std::optional<std::string> check_sse_split_input(std::string_view input);

// Byte 0 picks a request translation (an Anthropic request to Chat, Responses or Gemini; a
// Responses request to Anthropic or Chat; an Anthropic request made fit for its provider as the
// forwarder does first, byte 1 picking the format and the base URL, then translated; a Responses
// request through the forwarder's Codex steps, byte 1 picking the route and the base URL), the
// rest is the request's JSON; or, for the sixth pick, the rest is a markdown text whose link
// context is read. A translation's body is JSON that reads back as itself; a repair of a request
// (the reasoning vendors', the Codex steps') changes nothing the second time; the link context's
// tables are as long as the text, its ranges inside it, its bracket pairs paired both ways.
std::optional<std::string> check_translation_input(std::string_view input);

// Byte 0 picks the label language; the rest is the text, redacted twice.
std::optional<std::string> check_redaction_input(std::string_view input);

}  // namespace vevodaz::proxy::converter_checks
