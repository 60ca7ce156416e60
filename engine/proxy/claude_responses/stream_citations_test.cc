// Text held for url citations: the events of a Responses stream fed to a state that holds its text
// (as after a hosted web search), then what each release sends. Every case also checks that a
// second release right after sends nothing: no text and no citation goes out twice.
#include "engine/proxy/claude_responses/stream_citations.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::streaming_responses::citations_test {
namespace {

namespace json = boost::json;

// Malformed JSON in a test literal records a failure that prints the text, then yields a null
// value, so the caller runs on without dereferencing an empty result.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::value();
}

// A state whose output text is held, as once a declared search has been seen.
ResponsesToAnthropicState holding_state() {
  ResponsesToAnthropicState state("web_search", std::nullopt, true);
  // Set directly so that a case can start with text events; no search has to be fed first to turn
  // holding on.
  state.citation_buffering = true;
  return state;
}

// Sends the events through `handle_event`, the same entry point a real stream takes, so key lookup
// and part handling run as a whole. The frames are checked here and dropped; what was held stays
// in `state` for the caller to release.
void feed(ResponsesToAnthropicState& state, const std::vector<std::string>& events) {
  for (const std::string& text : events) {
    const json::value event = parse(text);
    const json::string* type = string_member(event, "type");
    Frames out;
    state.handle_event(type != nullptr ? std::string_view(*type) : "", event, out);
    if (*type == "response.output_text.delta") {
      // Held text answers each delta with a ping and nothing else.
      ASSERT_FALSE(out.empty());
      // `out` is fresh for each event, so its last frame belongs to this delta. Only that last
      // frame is compared.
      EXPECT_EQ(out.back(), anthropic_ping_sse()) << text;
    }
  }
}

// One step of a case: events, then the texts the next release sends.
struct Step {
  // May hold several events; nothing is released between them, so their text and citations can
  // still merge.
  std::vector<std::string> events;
  // One entry for each part that has something left to send, in the order the parts were made. An
  // empty list means the step must send nothing.
  std::vector<std::string> released;
};

// The steps of a case share one state. A second step therefore meets parts that already have a
// released length and emitted annotations, which is how late text and late citations are tested.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Gives each case a new state, so keys such as msg_1 can be reused without one case seeing
// another's parts. Within a case, each step feeds its events and then releases.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesToAnthropicState state = holding_state();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      feed(state, c.steps[i].events);
      // Rendering changes the state: it marks what it returns as sent. The order of the two calls
      // matters, as the first takes the texts and the second proves that nothing stayed pending.
      EXPECT_EQ(state.buffered_citations.render_pending_parts(), c.steps[i].released);
      EXPECT_TRUE(state.buffered_citations.render_pending_parts().empty()) << "released twice";
    }
  }
}

// `keys` is pasted in as raw JSON members between two commas, so it must hold at least one member.
// `text` is not escaped either: a quote or backslash in it would have to be written already
// escaped.
std::string delta(std::string_view keys, std::string_view text) {
  return R"({"type":"response.output_text.delta",)" + std::string(keys) + R"(,"delta":")" + std::string(text) + R"("})";
}
// `type` selects an announced or a finished part, and both carry the same body. `annotations` is a
// raw JSON array, pasted unescaped like `keys`.
std::string part_event(std::string_view type, std::string_view keys, std::string_view text,
                       std::string_view annotations = "[]") {
  return R"({"type":")" + std::string(type) + R"(",)" + std::string(keys) + R"(,"part":{"type":"output_text","text":")" +
         std::string(text) + R"(","annotations":)" + std::string(annotations) + "}}";
}
// Carries the full text of the part rather than an addition, so it is merged as a snapshot where
// `delta` appends.
std::string text_done(std::string_view keys, std::string_view text) {
  return R"({"type":"response.output_text.done",)" + std::string(keys) + R"(,"text":")" + std::string(text) + R"("})";
}
// `annotation` is a complete JSON object, pasted in as it stands.
std::string annotation_added(std::string_view keys, std::string_view annotation) {
  return R"({"type":"response.output_text.annotation.added",)" + std::string(keys) + R"(,"annotation":)" +
         std::string(annotation) + "}";
}

// kItem, kOut and kBoth describe the same content part by its item key, its output key and both.
// Events using kItem and kOut make two separate parts until an event with kBoth ties them
// together.
constexpr std::string_view kItem = R"("item_id":"msg_1","content_index":0)";
constexpr std::string_view kOut = R"("output_index":0,"content_index":0)";
constexpr std::string_view kBoth = R"("output_index":0,"item_id":"msg_1","content_index":0)";
// Has no item id, output index or content index, so the event yields no key. The member is there
// because the builders need something between their commas.
constexpr std::string_view kNone = R"("sequence_number":1)";
// "fast" in "Rust is fast."; an annotation without a range goes to the sources line.
constexpr std::string_view kFast =
    R"({"type":"url_citation","url":"https://rust.test/speed","title":"Speed","start_index":8,"end_index":12})";
constexpr std::string_view kDocs = R"({"type":"url_citation","url":"https://rust.test/docs","title":"Docs"})";
// The range of kFast is 8 to 12 with the end excluded: "Rust is " takes characters 0 to 7, "fast"
// 8 to 11, and the full stop stays behind the link.
const std::string kFastLinked = "Rust is [fast](https://rust.test/speed).";

// Joining depends on where the texts came from. "ab" and "cd" both arrived as deltas, so they are
// pieces and become "abcd". "Hello" and "Hello world" arrived as snapshots, so each claims to be
// the full text and the longer one is kept; appending would give "HelloHello world".
TEST(HeldCitationText, KeysJoinPartsAndSnapshotsMerge) {
  // For a finished text after a release, the sent text must be its prefix. With "Hello" sent,
  // "Hello world" leaves " world", while "Help me" differs within the sent bytes and is dropped.
  // With nothing sent, "Hello" may replace "Helo" outright. The keyless cases expect the same:
  // after "Hi", a finished "Hi" adds nothing and "Hi there" adds " there".
  run_cases({
      {"item-keyed deltas, then a done event with both keys: one part, released once",
       {{{delta(kItem, "Rust is "), delta(kItem, "fast."), part_event("response.content_part.done", kBoth, "Rust is fast.")},
         {"Rust is fast."}}}},
      {"two parts of one content part, both from deltas, joined by an event with both keys: concatenated",
       {{{delta(kItem, "ab"), delta(kOut, "cd"), part_event("response.content_part.done", kBoth, "")}, {"abcd"}}}},
      {"two snapshots joined: the one containing the other wins",
       {{{part_event("response.content_part.added", kItem, "Hello"),
          part_event("response.content_part.added", kOut, "Hello world"),
          part_event("response.content_part.done", kBoth, "")},
         {"Hello world"}}}},
      {"an annotation of the later part moves to the earlier one, an equal one once",
       {{{delta(kItem, "Rust is fast."), annotation_added(kItem, kFast), annotation_added(kOut, kFast),
          annotation_added(kOut, kDocs), part_event("response.content_part.done", kBoth, "")},
         {kFastLinked + "\n\nSources: [Docs](https://rust.test/docs)"}}}},
      {"an output key bound to another item's part: the event is ignored entirely",
       {{{delta(kItem, "A"), part_event("response.content_part.done", kBoth, ""),
          delta(R"("output_index":0,"item_id":"msg_2","content_index":0)", "B"),
          annotation_added(R"("output_index":0,"item_id":"msg_2","content_index":0)", kDocs)},
         {"A"}}}},
      {"a terminal snapshot extending released text: only the new rest goes out",
       {{{delta(kItem, "Hello")}, {"Hello"}}, {{text_done(kItem, "Hello world")}, {" world"}}}},
      {"a terminal snapshot contradicting released text is ignored",
       {{{delta(kItem, "Hello")}, {"Hello"}}, {{text_done(kItem, "Help me")}, {}}}},
      {"a terminal snapshot of a part with nothing released replaces it",
       {{{delta(kItem, "Helo"), text_done(kItem, "Hello")}, {"Hello"}}}},
      {"unkeyed deltas and an unkeyed finished text equal to them: one part",
       {{{delta(kNone, "Rust is "), delta(kNone, "fast."), text_done(kNone, "Rust is fast.")}, {"Rust is fast."}}}},
      {"an unkeyed finished text equal to the text already released is ignored, its citations with it",
       {{{delta(kNone, "Hi")}, {"Hi"}},
        {{part_event("response.content_part.added", kNone, ""),
          R"({"type":"response.output_text.done","sequence_number":2,"text":"Hi","annotations":[)" + std::string(kDocs) +
              "]}"},
         {}}}},
      {"an unkeyed finished text that continues released text: only the continuation",
       {{{delta(kNone, "Hi")}, {"Hi"}},
        {{part_event("response.content_part.added", kNone, ""), text_done(kNone, "Hi there")}, {" there"}}}},
  });
}

// Checks the stored positions directly, because the rendered text alone would not show whether a
// duplicate was dropped or where a citation was anchored.
TEST(HeldCitationText, AnnotationsKeepTheirPlaceInTheText) {
  ResponsesToAnthropicState state = holding_state();
  // The first two annotations arrive after "ab", at position 2, and the third after "cd", at
  // position 4. Equality counts per position, so three events leave two records.
  feed(state, {delta(kItem, "ab"), annotation_added(kItem, kDocs), annotation_added(kItem, kDocs), delta(kItem, "cd"),
               annotation_added(kItem, kDocs)});
  const BufferedCitationTextState& held = state.buffered_citations;
  ASSERT_EQ(held.parts.size(), 1u);
  // The same annotation twice at one place is kept once; at a later place it is kept again.
  ASSERT_EQ(held.parts[0].annotations.size(), 2u);
  EXPECT_EQ(held.parts[0].annotations[0].text_chars, 2u);
  EXPECT_EQ(held.parts[0].annotations[1].text_chars, 4u);

  // Positions count characters, the released length bytes.
  ResponsesToAnthropicState wide = holding_state();
  // Three characters of three UTF-8 bytes each: the position must be 3 and the released length 9.
  // ASCII text could not tell the two units apart.
  feed(wide, {delta(kItem, "日本語"), annotation_added(kItem, kDocs)});
  EXPECT_EQ(wide.buffered_citations.parts[0].annotations[0].text_chars, 3u);
  // Called for its effect on `emitted_len`; the text it returns is not needed.
  wide.buffered_citations.render_pending_parts();
  EXPECT_EQ(wide.buffered_citations.parts[0].emitted_len, 9u);
}

// A citation that arrives after its text went out makes the part pending again, although no text
// is left. Then the sources line stands alone, without the blank line that separates it from text.
// The later " More." lists just the new source, since Docs was marked as sent by the release
// before.
TEST(HeldCitationText, ReleasesSendOnlyWhatTheClientLacks) {
  run_cases({
      {"a part released before its last annotation: later only its sources, then new text before them",
       {{{delta(kItem, "Rust is fast.")}, {"Rust is fast."}},
        {{annotation_added(kItem, kDocs)}, {"Sources: [Docs](https://rust.test/docs)"}},
        {{delta(kItem, " More."), annotation_added(kItem, R"({"type":"url_citation","url":"https://more.test/","title":"More"})")},
         {" More.\n\nSources: [More](https://more.test/)"}}}},
      {"a part with no text but an annotation: only the line of sources",
       {{{annotation_added(kItem, kDocs)}, {"Sources: [Docs](https://rust.test/docs)"}}}},
      {"citations rendered into unreleased text",
       {{{delta(kItem, "Rust is fast."), annotation_added(kItem, kFast)}, {kFastLinked}}}},
      {"parts released in the order they were made",
       {{{delta(kItem, "one"), delta(R"("item_id":"msg_2","content_index":0)", "two")}, {"one", "two"}}}},
  });
}

// A finished message item against held and released text, through the dispatcher: the texts it
// adds as whole blocks.
struct ItemCase {
  const char* name;
  std::vector<std::string> before;
  // True renders the held parts once before the item arrives and drops the result, as if the
  // client had received them.
  bool release_before;
  std::string item_done;
  // The text deltas expected from the item's own event; text released earlier is not among them.
  std::vector<std::string> texts;
};

// Collects one entry per text delta, so text split over two deltas would show up as two entries
// and fail the comparison. Deltas without a "text" member, such as tool input, are passed over.
std::vector<std::string> texts_of(const Frames& frames) {
  std::vector<std::string> texts;
  for (const std::string& f : frames) {
    const std::optional<json::value> v = anthropic_event_value(f);
    if (!v) continue;
    const json::string* type = string_member(*v, "type");
    if (type == nullptr || *type != "content_block_delta") continue;
    if (const json::value* d = value_member(*v, "delta"); d != nullptr && string_member(*d, "text") != nullptr) {
      texts.emplace_back(*string_member(*d, "text"));
    }
  }
  return texts;
}

// Names its part by output index 0, item id msg_1 and its place as the first content element, so
// it matches parts made with kItem, kOut or kBoth.
std::string message_done(std::string_view text, std::string_view annotations = "[]") {
  return R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","content":[)"
         R"({"type":"output_text","text":")" +
         std::string(text) + R"(","annotations":)" + std::string(annotations) + "}]}}";
}

TEST(HeldCitationText, FinishedMessageItemsAddOnlyWhatIsMissing) {
  const std::string fast_annotations = "[" + std::string(kFast) + "]";
  // In the mid-text case the citation is recorded at character 13, after "Rust is fast.", while
  // the finished text is 19 characters long. Comparing by position would take the item's copy for
  // a new citation, so one already sent has to be recognised by its value.
  const std::vector<ItemCase> cases = {
      {"never held: the whole text, citations rendered", {}, false, message_done("Rust is fast.", fast_annotations),
       {kFastLinked}},
      {"unkeyed deltas released at a search, then the item's whole text: only the text beyond, no citation again",
       {delta(kNone, "Rust is fast."), annotation_added(kNone, kFast)}, true,
       message_done("Rust is fast. More.", fast_annotations), {" More."}},
      {"a keyed part released after its done event, then the same text and citations: nothing",
       {delta(kItem, "Rust is fast."), annotation_added(kItem, kFast),
        part_event("response.content_part.done", kItem, "Rust is fast.", fast_annotations)},
       true, message_done("Rust is fast.", fast_annotations), {}},
      // The citation arrived while the text was still coming: the finished item repeats it at the
      // end of the text, and it must not go out a second time as a line of sources.
      {"a citation recorded mid-text and repeated by the finished item is not sent again",
       {delta(kItem, "Rust is fast."), annotation_added(kItem, kFast), delta(kItem, " More.")}, true,
       message_done("Rust is fast. More.", fast_annotations), {}},
      {"held and not released: the held part goes out with the item's citations",
       {delta(kItem, "Rust is fast.")}, false, message_done("Rust is fast.", fast_annotations), {kFastLinked}},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesToAnthropicState state = holding_state();
    feed(state, c.before);
    if (c.release_before) state.buffered_citations.render_pending_parts();
    Frames out;
    const json::value event = parse(c.item_done);
    // Called directly instead of through `feed`, because the frames of this event are what the
    // case compares.
    state.handle_event("response.output_item.done", event, out);
    EXPECT_EQ(texts_of(out), c.texts);
    // The finished item settles its part: whatever was held has either gone out with it or counts
    // as sent, and a later release must not bring it back.
    EXPECT_TRUE(state.buffered_citations.render_pending_parts().empty()) << "released twice";
  }
}

TEST(HeldCitationText, FinishedTextsForReleasedKeysOrUnmatchedHeldTextAreNotRepeated) {
  // Keys released earlier, without a part: nothing.
  BufferedCitationTextState held;
  // Covers text that was streamed without being held: the key is known as sent, but no entry in
  // `parts` stands behind it.
  held.mark_emitted({OutputKey(0, 0), std::nullopt});
  // Output index 0 and content index 0 form the key marked above. The element's text "x" was never
  // recorded, so the key alone must be enough to suppress it.
  EXPECT_EQ(held.render_message_part(parse(R"({"type":"output_text","text":"x"})"), 0, std::nullopt, 0), std::nullopt);

  // Unreleased keyless text that the finished text does not continue: the finished text wins, the
  // held text never goes out, and a warning says so.
  testing::LogCapture logs;
  ResponsesToAnthropicState state = holding_state();
  feed(state, {delta(kNone, "abc")});
  Frames out;
  state.handle_event("response.output_item.done", parse(message_done("xyz")), out);
  // "xyz" does not begin with "abc", so there is no common text to continue from and the finished
  // text is sent whole.
  EXPECT_EQ(texts_of(out), std::vector<std::string>{"xyz"});
  // The unmatched "abc" counts as sent. Were it left pending, the client would get both versions
  // of the answer.
  EXPECT_TRUE(state.buffered_citations.render_pending_parts().empty());
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn,
                       "[Claude/Responses] Terminal text did not match the next unkeyed buffered part; preferring the "
                       "terminal snapshot"),
            1);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses::citations_test
