#include "engine/proxy/claude_chat/stream_chunk.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/text_reader.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

namespace json = boost::json;

// Reads the members of one payload, remembering the ones it had to drop.
class Reader {
 public:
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
    if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v->get_uint64());
    }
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
    std::string path = at;
    path += '/';
    path += key;
    skipped_.push_back(std::move(path));
  }

  void skip_path(std::string path) { skipped_.push_back(std::move(path)); }

 private:
  std::vector<std::string>& skipped_;
};

Usage read_usage(Reader& r, const json::object& o) {
  const std::string at = "/usage";
  Usage usage;
  usage.prompt_tokens = r.count(o, "prompt_tokens", at).value_or(0);
  usage.completion_tokens = r.count(o, "completion_tokens", at).value_or(0);
  if (const json::object* details = r.object(o, "prompt_tokens_details", at)) {
    const std::string details_at = at + "/prompt_tokens_details";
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

std::optional<DeltaToolCall> read_tool_call(Reader& r, const json::value& v, const std::string& at) {
  const json::object* o = v.if_object();
  if (o == nullptr) {
    r.skip_path(at);
    return std::nullopt;
  }
  const json::value* index = o->if_contains("index");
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
      if (!s->empty() && !delta.reasoning) delta.reasoning = std::string(*s);
      continue;
    }
    r.skip(at, key);
  }
  if (const json::array* calls = r.array(o, "tool_calls", at)) {
    delta.tool_calls.emplace();
    for (std::size_t i = 0; i < calls->size(); ++i) {
      if (auto call = read_tool_call(r, (*calls)[i], at + "/tool_calls/" + std::to_string(i))) {
        delta.tool_calls->push_back(std::move(*call));
      }
    }
  }
  return delta;
}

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

// The direct reading: the members the converter uses read straight from the text, with no JSON
// tree. It drives the same text reader through the same steps as the strict parser (so a payload
// it accepts is one the parser accepts, with the same strings and numbers), and gives up, leaving
// the payload to the tree reading, on anything it does not read the ordinary way: a payload that
// fails to parse, a member of an unexpected type (which the tree reading names in `skipped`), a
// known key repeated in one object (whose later value would count, at the earlier position).
class DirectReader {
 public:
  explicit DirectReader(std::string_view payload) : r_(payload) {}

  std::optional<OpenAIStreamChunk> read() {
    if (r_.skip_ws() != '{') return std::nullopt;
    OpenAIStreamChunk chunk;
    enum : unsigned { kId = 1, kModel = 2, kChoices = 4, kUsage = 8 };
    unsigned seen = 0;
    const bool read = members([&](std::string_view key) -> int {
      if (key == "id") return once(seen, kId) ? text_into(chunk.id) : -1;
      if (key == "model") return once(seen, kModel) ? text_into(chunk.model) : -1;
      if (key == "choices") return once(seen, kChoices) ? choices(chunk.choices) : -1;
      if (key == "usage") return once(seen, kUsage) ? usage(chunk.usage) : -1;
      return 0;
    });
    if (!read || !r_.end()) return std::nullopt;
    return chunk;
  }

 private:
  // -1 gives up, 0 means "not mine" (the value is checked and passed over), 1 means read.
  static int as_step(bool read) { return read ? 1 : -1; }
  static bool once(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // The members of the object the reader stands on ('{' not yet consumed). `on_key` sees each key
  // before its value is read (the key's text is valid only until then) and answers as `as_step`.
  template <class OnKey>
  bool members(OnKey&& on_key) {
    if (!r_.enter()) return false;
    r_.eat();
    bool first = true;
    for (;;) {
      auto has = r_.next_key(first);
      if (!has) return false;
      if (!*has) break;
      r_.eat();
      auto key = r_.parse_str();
      if (!key || !r_.parse_object_colon()) return false;
      // Known keys are decided before the value is reached; the value is read by the callback.
      const std::string_view k = *key;
      if (r_.skip_ws() < 0) return false;
      const int step = on_key(k);
      if (step < 0) return false;
      if (step == 0 && !check_value(r_.peek())) return false;
    }
    r_.leave();
    return r_.end_map().has_value();
  }

  // The elements of the list the reader stands on ('[' not yet consumed).
  template <class OnElement>
  bool elements(OnElement&& on_element) {
    if (!r_.enter()) return false;
    r_.eat();
    bool first = true;
    for (;;) {
      auto has = r_.next_element(first);
      if (!has) return false;
      if (!*has) break;
      if (!on_element()) return false;
    }
    r_.leave();
    return r_.end_seq().has_value();
  }

  // One value of any kind, checked as the strict parser reads it and kept nowhere.
  bool check_value(int c) {
    switch (c) {
      case 'n': r_.eat(); return r_.parse_ident("ull").has_value();
      case 't': r_.eat(); return r_.parse_ident("rue").has_value();
      case 'f': r_.eat(); return r_.parse_ident("alse").has_value();
      case '-': r_.eat(); return r_.parse_integer(false).has_value();
      case '"': r_.eat(); return r_.parse_str().has_value();
      case '[': return elements([this] { return check_value(r_.peek()); });
      case '{': return members([](std::string_view) { return 0; });
      default: return c >= '0' && c <= '9' && r_.parse_integer(true).has_value();
    }
  }

  // Null (true, nothing read) or the exact literal; false on anything else.
  bool null_here() {
    if (r_.peek() != 'n') return false;
    r_.eat();
    return r_.parse_ident("ull").has_value();
  }

  // A string member: null leaves `out` as it is; another type gives up.
  int text_into(std::string& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '"') return -1;
    r_.eat();
    auto s = r_.parse_str();
    if (!s) return -1;
    out.assign(s->data(), s->size());
    return 1;
  }
  int text_into(std::optional<std::string>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    std::string s;
    if (text_into(s) < 0) return -1;
    out = std::move(s);
    return 1;
  }

  // A count in the unsigned 32-bit range written as a JSON integer; anything else gives up.
  int count_into(std::optional<std::uint32_t>& out) {
    const int c = r_.peek();
    if (c == 'n') return as_step(null_here());
    if (c < '0' || c > '9') return -1;
    auto n = r_.parse_integer(true);
    if (!n || n->kind != formats::json::Number::Kind::kUnsigned || n->u > std::numeric_limits<std::uint32_t>::max()) {
      return -1;
    }
    out = static_cast<std::uint32_t>(n->u);
    return 1;
  }
  int count_into(std::uint32_t& out) {
    std::optional<std::uint32_t> n;
    const int step = count_into(n);
    if (n) out = *n;
    return step;
  }

  int choices(std::vector<StreamChoice>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '[') return -1;
    return as_step(elements([&] {
      if (r_.peek() != '{') return false;
      StreamChoice& choice = out.emplace_back();
      enum : unsigned { kDelta = 1, kFinish = 2 };
      unsigned seen = 0;
      return members([&](std::string_view key) -> int {
        if (key == "delta") return once(seen, kDelta) ? delta(choice.delta) : -1;
        if (key == "finish_reason") return once(seen, kFinish) ? text_into(choice.finish_reason) : -1;
        return 0;
      });
    }));
  }

  int delta(Delta& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '{') return -1;
    enum : unsigned { kContent = 1, kReasoning = 2, kReasoningContent = 4, kToolCalls = 8 };
    unsigned seen = 0;
    return as_step(members([&](std::string_view key) -> int {
      if (key == "content") return once(seen, kContent) ? text_into(out.content) : -1;
      if (key == "reasoning" || key == "reasoning_content") {
        // The two keys name one member; the first that holds text wins.
        if (!once(seen, key == "reasoning" ? kReasoning : kReasoningContent)) return -1;
        std::optional<std::string> reasoning;
        if (text_into(reasoning) < 0) return -1;
        if (reasoning && !reasoning->empty() && !out.reasoning) out.reasoning = std::move(reasoning);
        return 1;
      }
      if (key == "tool_calls") return once(seen, kToolCalls) ? tool_calls(out.tool_calls) : -1;
      return 0;
    }));
  }

  int tool_calls(std::optional<std::vector<DeltaToolCall>>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '[') return -1;
    out.emplace();
    return as_step(elements([&] {
      if (r_.peek() != '{') return false;
      DeltaToolCall& call = out->emplace_back();
      enum : unsigned { kIndex = 1, kId = 2, kType = 4, kFunction = 8 };
      unsigned seen = 0;
      const bool read = members([&](std::string_view key) -> int {
        if (key == "index") return once(seen, kIndex) ? index_into(call.index) : -1;
        if (key == "id") return once(seen, kId) ? text_into(call.id) : -1;
        if (key == "type") return once(seen, kType) ? text_into(call.type) : -1;
        if (key == "function") return once(seen, kFunction) ? function(call.function) : -1;
        return 0;
      });
      // A fragment without a usable index is the tree reading's to drop.
      return read && (seen & kIndex) != 0;
    }));
  }

  // A tool call's index: a non-negative JSON integer (null or another kind gives up).
  int index_into(std::uint64_t& out) {
    const int c = r_.peek();
    if (c < '0' || c > '9') return -1;
    auto n = r_.parse_integer(true);
    if (!n || n->kind != formats::json::Number::Kind::kUnsigned) return -1;
    out = n->u;
    return 1;
  }

  int function(std::optional<DeltaFunction>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '{') return -1;
    DeltaFunction& f = out.emplace();
    enum : unsigned { kName = 1, kArguments = 2 };
    unsigned seen = 0;
    return as_step(members([&](std::string_view key) -> int {
      if (key == "name") return once(seen, kName) ? text_into(f.name) : -1;
      if (key == "arguments") return once(seen, kArguments) ? text_into(f.arguments) : -1;
      return 0;
    }));
  }

  int usage(std::optional<Usage>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '{') return -1;
    Usage& u = out.emplace();
    enum : unsigned { kPrompt = 1, kCompletion = 2, kDetails = 4, kCacheRead = 8, kCacheCreation = 16, kHit = 32 };
    unsigned seen = 0;
    return as_step(members([&](std::string_view key) -> int {
      if (key == "prompt_tokens") return once(seen, kPrompt) ? count_into(u.prompt_tokens) : -1;
      if (key == "completion_tokens") return once(seen, kCompletion) ? count_into(u.completion_tokens) : -1;
      if (key == "prompt_tokens_details") return once(seen, kDetails) ? details(u.prompt_tokens_details) : -1;
      if (key == "cache_read_input_tokens") return once(seen, kCacheRead) ? count_into(u.cache_read_input_tokens) : -1;
      if (key == "cache_creation_input_tokens") {
        return once(seen, kCacheCreation) ? count_into(u.cache_creation_input_tokens) : -1;
      }
      if (key == "prompt_cache_hit_tokens") return once(seen, kHit) ? count_into(u.prompt_cache_hit_tokens) : -1;
      return 0;
    }));
  }

  int details(std::optional<PromptTokensDetails>& out) {
    if (r_.peek() == 'n') return as_step(null_here());
    if (r_.peek() != '{') return -1;
    PromptTokensDetails& d = out.emplace();
    enum : unsigned { kCached = 1, kWrite = 2 };
    unsigned seen = 0;
    return as_step(members([&](std::string_view key) -> int {
      if (key == "cached_tokens") return once(seen, kCached) ? count_into(d.cached_tokens) : -1;
      if (key == "cache_write_tokens") return once(seen, kWrite) ? count_into(d.cache_write_tokens) : -1;
      return 0;
    }));
  }

  formats::json::TextReader r_;
};

}  // namespace

std::optional<StreamChunkRead> read_stream_chunk(std::string_view payload) {
  if (auto chunk = DirectReader(payload).read()) return StreamChunkRead{.chunk = std::move(*chunk), .skipped = {}};
  return read_stream_chunk_from_tree(payload);
}

std::optional<StreamChunkRead> read_stream_chunk_from_tree(std::string_view payload) {
  auto parsed = formats::json::parse(payload);
  if (!parsed) return std::nullopt;
  const json::object* o = parsed->if_object();
  if (o == nullptr) return std::nullopt;

  StreamChunkRead read;
  Reader r(read.skipped);
  read.chunk.id = r.text(*o, "id", "").value_or(std::string());
  read.chunk.model = r.text(*o, "model", "").value_or(std::string());
  if (const json::array* choices = r.array(*o, "choices", "")) {
    read.chunk.choices.reserve(choices->size());
    for (std::size_t i = 0; i < choices->size(); ++i) {
      read.chunk.choices.push_back(read_choice(r, (*choices)[i], "/choices/" + std::to_string(i)));
    }
  }
  if (const json::object* usage = r.object(*o, "usage", "")) read.chunk.usage = read_usage(r, *usage);
  return read;
}

}  // namespace vevodaz::proxy::providers::streaming
