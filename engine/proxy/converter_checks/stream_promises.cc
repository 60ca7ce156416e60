#include "engine/proxy/converter_checks/stream_promises.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/privacy_filter/filter.h"
#include "engine/proxy/providers/codex_tool_context.h"
#include "engine/proxy/providers/streaming.h"
#include "engine/proxy/providers/streaming_codex_anthropic.h"
#include "engine/proxy/providers/streaming_codex_chat.h"
#include "engine/proxy/providers/streaming_gemini.h"
#include "engine/proxy/providers/streaming_responses_driver.h"

namespace vevodaz::proxy::converter_checks {
namespace {

namespace json = boost::json;
namespace providers = vevodaz::proxy::providers;

struct Event {
  std::string name;
  json::value data;
};

// One frame as an event, or what is wrong with it.
std::optional<std::string> read_frame(const std::string& frame, std::size_t at, Event& event) {
  const auto wrong = [&](std::string_view what) { return fmt::format("frame {}: {}: {}", at, what, frame); };
  if (!frame.starts_with("event: ") || !frame.ends_with("\n\n")) return wrong("not one event frame");
  const std::size_t line_end = frame.find('\n');
  event.name = frame.substr(7, line_end - 7);
  const std::string_view rest = std::string_view(frame).substr(line_end + 1);
  if (!rest.starts_with("data: ")) return wrong("no data line");
  const std::string_view data = rest.substr(6, rest.size() - 8);
  if (data.find('\n') != std::string_view::npos) return wrong("more than one data line");
  auto parsed = formats::json::parse(data);
  if (!parsed) return wrong("data is not JSON");
  event.data = std::move(*parsed);
  const json::object* object = event.data.if_object();
  const json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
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

std::string joined(const std::vector<std::string>& frames) {
  std::string text;
  for (const std::string& f : frames) text += f;
  return text;
}

template <class Parser>
std::vector<std::string> run(Parser parser, const std::vector<std::string_view>& chunks, bool* read_error) {
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    for (auto& f : parser.feed(chunk)) out.push_back(std::move(f));
  }
  for (auto& f : parser.finish()) out.push_back(std::move(f));
  if constexpr (requires(Parser& p) { p.take_error(); }) {
    if (read_error != nullptr) *read_error = parser.take_error().has_value();
  }
  return out;
}

constexpr std::string_view kFixedResponseId = "resp_fixed";

providers::codex::CodexToolContext codex_tools() {
  static const json::value body = formats::json::parse(
      R"({"tools":[{"type":"function","name":"shell","parameters":{}},{"type":"custom","name":"apply_patch"},)"
      R"({"type":"function","name":"Read","parameters":{}}]})").value();
  return providers::codex::build_codex_tool_context_from_request(body);
}

std::vector<std::string> convert(StreamConverter converter, const std::vector<std::string_view>& chunks,
                                 bool* read_error) {
  switch (converter) {
    case StreamConverter::ChatToAnthropic:
      return run(providers::streaming::ChatToAnthropicConverter(), chunks, read_error);
    case StreamConverter::ResponsesToAnthropic:
      return run(providers::streaming_responses::ResponsesToAnthropicConverter(std::nullopt, std::nullopt), chunks,
                 read_error);
    case StreamConverter::GeminiToAnthropic:
      return run(providers::streaming_gemini::GeminiToAnthropicConverter(nullptr, std::nullopt, std::nullopt,
                                                                         std::nullopt),
                 chunks, read_error);
    case StreamConverter::AnthropicToResponses:
      return run(providers::streaming_codex_anthropic::AnthropicToResponsesState(codex_tools(),
                                                                                 std::string(kFixedResponseId)),
                 chunks, read_error);
    case StreamConverter::ChatToResponses:
      return run(providers::streaming_codex_chat::ChatToResponsesState(codex_tools(), std::string(kFixedResponseId)),
                 chunks, read_error);
  }
  return {};
}

std::vector<std::string_view> pieces(std::string_view body, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
  return out;
}

}  // namespace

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
      if (!started && !(allowances.lone_message_stop && frames.size() == 1)) return broken("message_stop before message_start");
      ended = true;
      continue;
    }
    if (name == "message_start") {
      if (started) return broken("a second message_start");
      started = true;
      continue;
    }
    if (!started) return broken("before message_start");
    if (name == "message_delta") continue;
    const std::optional<std::uint64_t> index = index_of(event.data);
    if (name == "content_block_start") {
      if (!index) return broken("a block start without an index");
      if (open.contains(*index) || stopped.contains(*index)) return broken("a block index started again");
      open.insert(*index);
    } else if (name == "content_block_delta" || name == "content_block_stop") {
      if (!index) return broken("without an index");
      const bool late = stopped.contains(*index);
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
  if (frames.empty()) return std::string("no frame at all");
  return std::nullopt;
}

std::optional<std::string> check_responses_stream(const std::vector<std::string>& frames) {
  if (frames.empty()) return std::string("no frame at all");
  for (std::size_t at = 0; at < frames.size(); ++at) {
    Event event;
    if (auto wrong = read_frame(frames[at], at, event)) return wrong;
    const bool terminal = event.name == "response.completed" || event.name == "response.incomplete" ||
                          event.name == "response.failed";
    if (terminal != (at + 1 == frames.size())) {
      return fmt::format("frame {}: {}: {}", at, terminal ? "a terminal event before the end" : "the last event is not terminal",
                         frames[at]);
    }
  }
  return std::nullopt;
}

std::string mask_made_up_ids(std::string_view text) {
  static const std::regex made_up("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-fA-F]{32}");
  return std::regex_replace(std::string(text), made_up, "*");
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
  const auto converter = static_cast<StreamConverter>(static_cast<unsigned char>(input[0]) % kStreamConverterCount);
  const std::string_view body = input.substr(2);
  const std::size_t cut = body.size() * static_cast<unsigned char>(input[1]) / 256;
  const auto named = [&](const std::string& what) { return fmt::format("{}: {}", stream_converter_name(converter), what); };

  bool read_error = false;
  const std::vector<std::string> whole = convert(converter, {body}, &read_error);
  std::optional<std::string> broken;
  if (converter == StreamConverter::AnthropicToResponses || converter == StreamConverter::ChatToResponses) {
    broken = check_responses_stream(whole);
  } else if (!read_error) {
    broken = check_anthropic_stream(whole, {.lone_message_stop = converter == StreamConverter::ChatToAnthropic,
                                            .delta_after_stop = converter == StreamConverter::ChatToAnthropic});
  }
  if (broken) return named(*broken);

  const std::string expected = mask_made_up_ids(joined(whole));
  const std::vector<std::vector<std::string_view>> cuts = {{body.substr(0, cut), body.substr(cut)}, pieces(body, 7)};
  for (const auto& chunks : cuts) {
    const std::string got = mask_made_up_ids(joined(convert(converter, chunks, nullptr)));
    if (got != expected) {
      return named(fmt::format("other frames when the body comes in {} pieces (first cut at {}):\n{}\nwhole:\n{}",
                               chunks.size(), chunks.front().size(), got, expected));
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_redaction_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  static constexpr std::string_view kLanguages[] = {"en", "zh", "zh-TW", "ja", "tr"};
  const auto& labels = privacy_filter::RedactionLabels::for_language(
      kLanguages[static_cast<unsigned char>(input[0]) % std::size(kLanguages)]);
  const std::string_view text = input.substr(1);
  const privacy_filter::Filter& filter = privacy_filter::shared_filter();
  const std::vector<privacy_filter::Finding> found = filter.detect(text);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].end <= found[i].start || found[i].end > text.size() || (i > 0 && found[i - 1].end > found[i].start)) {
      return fmt::format("finding {} is not a sorted, disjoint span of the text", i);
    }
  }
  const privacy_filter::Redacted first = filter.redact_cow(text, labels);
  if (first.text.has_value() != (first.count > 0)) return std::string("a redaction's count and text disagree");
  if (!first.text) return std::nullopt;
  const privacy_filter::Redacted again = filter.redact_cow(*first.text, labels);
  if (again.text) return fmt::format("a second pass changes the redacted text:\n{}\nto:\n{}", *first.text, *again.text);
  return std::nullopt;
}

}  // namespace vevodaz::proxy::converter_checks
