/*
 * Turns one JSON payload of a completion stream into a chunk record, and gives no record only when
 * the text does not parse or its top value is not an object. Below that level a member of the
 * wrong type is left out by itself and its slash-separated path is noted, so the rest of the chunk
 * still gets through. The helpers go down from payload to choice, delta and tool call, or to
 * usage, passing along the path reached so far. They share one reader, which appends to the
 * result's own `skipped` list, so paths stand in the order the code reads members.
 */
#include "engine/proxy/providers/streaming_chunk.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

namespace json = boost::json;

// Reads the members of one payload, remembering the ones it had to drop.
class Reader {
 public:
  // Holds a reference, so the vector has to outlive the reader.
  explicit Reader(std::vector<std::string>& skipped) : skipped_(skipped) {}

  // A string member: absent and null give none; another type is dropped.
  std::optional<std::string> text(const json::object& o, std::string_view key, const std::string& at) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (const json::string* s = v->if_string()) return std::string(*s);
    skip(at, key);
    return std::nullopt;
  }

  // A count in the unsigned 32-bit range written as a JSON integer; anything else is dropped.
  std::optional<std::uint32_t> count(const json::object& o, std::string_view key, const std::string& at) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // Boost.JSON can hold a non-negative integer as signed or unsigned, so both kinds are tested.
    // 4294967295 passes, 4294967296 is dropped, and 3.5 is a double that matches neither branch.
    if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v->get_uint64());
    }
    // The sign test keeps -1 from being cast to a large unsigned count.
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v->get_int64());
    }
    skip(at, key);
    return std::nullopt;
  }

  // An object member: absent and null give none; another type is dropped.
  const json::object* object(const json::object& o, std::string_view key, const std::string& at) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (const json::object* inner = v->if_object()) return inner;
    skip(at, key);
    return nullptr;
  }

  const json::array* array(const json::object& o, std::string_view key, const std::string& at) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (const json::array* inner = v->if_array()) return inner;
    skip(at, key);
    return nullptr;
  }

  void skip(const std::string& at, std::string_view key) {
    // `at` is empty for the top level, so key "id" gives "/id", and "/usage" with "prompt_tokens"
    // gives "/usage/prompt_tokens".
    std::string path = at;
    path += '/';
    path += key;
    skipped_.push_back(std::move(path));
  }

  // For an array element, whose path is already complete and has no key to add.
  void skip_path(std::string path) { skipped_.push_back(std::move(path)); }

 private:
  std::vector<std::string>& skipped_;
};

// The two main counts fall back to 0, while the cache figures stay empty when missing, so a
// reported 0 can be told from no report.
Usage read_usage(Reader& r, const json::object& o) {
  const std::string at = "/usage";
  Usage usage;
  usage.prompt_tokens = r.count(o, "prompt_tokens", at).value_or(0);
  usage.completion_tokens = r.count(o, "completion_tokens", at).value_or(0);
  if (const json::object* details = r.object(o, "prompt_tokens_details", at)) {
    const std::string details_at = at + "/prompt_tokens_details";
    // Set as soon as the details object exists, even an empty one; its own counts then read as 0.
    usage.prompt_tokens_details = PromptTokensDetails{
        .cached_tokens = r.count(*details, "cached_tokens", details_at).value_or(0),
        .cache_write_tokens = r.count(*details, "cache_write_tokens", details_at).value_or(0),
    };
  }
  usage.cache_read_input_tokens = r.count(o, "cache_read_input_tokens", at);
  usage.cache_creation_input_tokens = r.count(o, "cache_creation_input_tokens", at);
  usage.prompt_cache_hit_tokens = r.count(o, "prompt_cache_hit_tokens", at);
  return usage;
}

// Gives none when the fragment is no object or has no usable index, and notes the path of the
// whole fragment. A bad id, type or function costs that member alone.
std::optional<DeltaToolCall> read_tool_call(Reader& r, const json::value& v, const std::string& at) {
  const json::object* o = v.if_object();
  if (o == nullptr) {
    r.skip_path(at);
    return std::nullopt;
  }
  const json::value* index = o->if_contains("index");
  // A null index fails here too, unlike other null members, which pass as absent. The range is the
  // full unsigned 64 bits, wider than that of the usage counts.
  if (index == nullptr || !(index->is_uint64() || (index->is_int64() && index->get_int64() >= 0))) {
    r.skip_path(at);
    return std::nullopt;
  }
  DeltaToolCall call;
  call.index = index->is_uint64() ? index->get_uint64() : static_cast<std::uint64_t>(index->get_int64());
  call.id = r.text(*o, "id", at);
  call.type = r.text(*o, "type", at);
  if (const json::object* function = r.object(*o, "function", at)) {
    const std::string function_at = at + "/function";
    call.function = DeltaFunction{
        .name = r.text(*function, "name", function_at),
        .arguments = r.text(*function, "arguments", function_at),
    };
  }
  return call;
}

Delta read_delta(Reader& r, const json::object& o, const std::string& at) {
  Delta delta;
  delta.content = r.text(o, "content", at);
  // The two reasoning keys name one member; the first that holds text wins.
  for (const auto& member : o) {
    const std::string_view key = member.key();
    if (key != "reasoning" && key != "reasoning_content") continue;
    if (member.value().is_null()) continue;
    if (const json::string* s = member.value().if_string()) {
      // An empty string does not claim the member: with "reasoning_content" empty and "reasoning"
      // set to "b", the result is "b". Once text is held, later text is passed over without being
      // noted as dropped.
      if (!s->empty() && !delta.reasoning) delta.reasoning = std::string(*s);
      continue;
    }
    r.skip(at, key);
  }
  if (const json::array* calls = r.array(o, "tool_calls", at)) {
    // An array, even an empty one or one whose elements are all dropped, gives a present list;
    // absent or null leaves the member unset.
    delta.tool_calls.emplace();
    for (std::size_t i = 0; i < calls->size(); ++i) {
      // The path uses the position in the payload, which can differ from the position in the list
      // once an earlier fragment was dropped.
      if (auto call = read_tool_call(r, (*calls)[i], at + "/tool_calls/" + std::to_string(i))) {
        delta.tool_calls->push_back(std::move(*call));
      }
    }
  }
  return delta;
}

// A value that is no object still yields an empty choice, so the choices after it keep their
// positions.
StreamChoice read_choice(Reader& r, const json::value& v, const std::string& at) {
  StreamChoice choice;
  const json::object* o = v.if_object();
  if (o == nullptr) {
    r.skip_path(at);
    return choice;
  }
  if (const json::object* delta = r.object(*o, "delta", at)) choice.delta = read_delta(r, *delta, at + "/delta");
  choice.finish_reason = r.text(*o, "finish_reason", at);
  return choice;
}

}  // namespace

std::optional<StreamChunkRead> read_stream_chunk(std::string_view payload) {
  auto parsed = formats::json::parse(payload);
  if (!parsed) return std::nullopt;
  const json::object* o = parsed->if_object();
  if (o == nullptr) return std::nullopt;

  StreamChunkRead read;
  // The reader writes straight into the result, so `read` has to be declared before it.
  Reader r(read.skipped);
  read.chunk.id = r.text(*o, "id", "").value_or(std::string());
  read.chunk.model = r.text(*o, "model", "").value_or(std::string());
  if (const json::array* choices = r.array(*o, "choices", "")) {
    read.chunk.choices.reserve(choices->size());
    for (std::size_t i = 0; i < choices->size(); ++i) {
      read.chunk.choices.push_back(read_choice(r, (*choices)[i], "/choices/" + std::to_string(i)));
    }
  }
  // An empty usage object gives a record of zeros, while a null one gives no usage.
  if (const json::object* usage = r.object(*o, "usage", "")) read.chunk.usage = read_usage(r, *usage);
  return read;
}

}  // namespace vevodaz::proxy::providers::streaming
