/*
 * Drives the block splitter with fixed streams and checks the blocks, counts and offsets that come
 * out. A shared table of streams goes through one helper in different chunkings, and the blocks
 * must not depend on where the chunks are cut. Later tests push by hand to pin down what is held
 * between pushes, when the size limit drops an event, and how leading white space is counted. The
 * last two cover the splitter for a complete text, where results can be checked as plain offsets.
 */
#include "engine/proxy/sse.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::sse {
namespace {

using Blocks = std::vector<std::string>;

// Feeds `chunks` through a buffer the way every stream reader does and returns the blocks, with
// the tail as one more block when it is not blank.
Blocks feed(const std::vector<std::string>& chunks, SseBuffer buffer = SseBuffer()) {
  Blocks out;
  for (const auto& chunk : chunks) {
    // Blocks are drained after each push and copied into strings at once, because a block is a
    // view that the next push invalidates.
    buffer.push_bytes(chunk);
    while (auto block = buffer.next_block()) out.emplace_back(*block);
  }
  // The tail is taken only after the last chunk. Earlier it would cut an unfinished event in two
  // and turn a half-received character into U+FFFD.
  std::string tail = buffer.take_tail();
  // Only ASCII blanks are ignored here, so a leftover "\n" adds no block, while a tail of U+3000
  // would.
  if (tail.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(tail));
  return out;
}

// `blocks` is what `feed` must return, so a stream that stops without a separator lists its tail
// too, as "rest" in the second fixture.
struct Fixture {
  const char* name;
  std::string stream;
  Blocks blocks;
};

// In the ill-formed fixture, E2 82 before X is one cut-off character and gives one U+FFFD. ED
// cannot be followed by A0, so ED A0 80 gives three. F0 9F 98 is cut off by the LF and gives one,
// and that LF must still count towards the separator.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"crlf separators", "data: a\r\n\r\ndata: b\n\n", {"data: a", "data: b"}},
      {"every separator form", "event: x\ndata: 1\n\ndata: 2\n\r\ndata: 3\r\n\ndata: 4\r\n\r\nrest",
       {"event: x\ndata: 1", "data: 2", "data: 3", "data: 4", "rest"}},
      {"lone CRs and LF+other are no separators", "a\r\rb\nc\n\n", {"a\r\rb\nc"}},
      {"leading separator gives an empty block", "\n\ndata: x\n\n", {"", "data: x"}},
      {"multi-byte characters", "data: 价格€ 😀\n\ndata: ü\n\n", {"data: 价格€ 😀", "data: ü"}},
      {"ill-formed bytes become U+FFFD",
       "data: \xFF|\xE2\x82X|\xED\xA0\x80|\xF0\x9F\x98\n\n",
       {"data: \xEF\xBF\xBD|\xEF\xBF\xBDX|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD"}},
      {"truncated character at the end", "data: a\n\ndata: \xE2\x82", {"data: a", "data: \xEF\xBF\xBD"}},
      {"a long event", "data: " + std::string(5000, 'x') + "\n\n", {"data: " + std::string(5000, 'x')}},
  };
  return all;
}

TEST(SseBuffer, EachFixtureWholeSplitAtEveryByteAndOneByteAtATime) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(feed({f.stream}), f.blocks);
    // Both ends are included, so the first or the last chunk is empty once. The long event has
    // 5008 bytes and is therefore split in 5009 ways.
    for (std::size_t cut = 0; cut <= f.stream.size(); ++cut) {
      // A fatal assertion stops at the first bad cut instead of reporting thousands of them.
      ASSERT_EQ(feed({f.stream.substr(0, cut), f.stream.substr(cut)}), f.blocks) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    // With chunks of one byte, each multi-byte character and each separator is spread over several
    // pushes.
    for (char c : f.stream) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(bytes), f.blocks);
  }
}

TEST(SseBuffer, RandomChunkingsGiveTheSameBlocks) {
  std::mt19937 rng(20240501);  // fixed seed: the same chunkings on every run
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> chunks;
      std::size_t pos = 0;
      while (pos < f.stream.size()) {
        // A draw of 0 gives an empty chunk, which must change nothing. Near the end `pos` may pass
        // the size: `substr` shortens the last chunk and the loop then stops.
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
        chunks.push_back(f.stream.substr(pos, n));
        pos += n;
      }
      ASSERT_EQ(feed(chunks), f.blocks) << "round " << round;
    }
  }
}

TEST(SseBuffer, SeparatorCompletedByTheNextChunk) {
  SseBuffer b;
  // The last LF may still be followed by LF or CR LF, so no block can be given yet.
  b.push_bytes("data: a\n");
  EXPECT_FALSE(b.next_block());
  b.push_bytes("\ndata: b\n\n");
  EXPECT_EQ(b.next_block(), "data: a");
  EXPECT_EQ(b.next_block(), "data: b");
  EXPECT_FALSE(b.next_block());

  SseBuffer c;
  // LF CR is a separator only if LF comes next. The search has to resume at the first LF; going on
  // behind it would miss the separator that the next chunk completes.
  c.push_bytes("data: a\n\r");
  EXPECT_FALSE(c.next_block());
  c.push_bytes("\ndata: b");
  EXPECT_EQ(c.next_block(), "data: a");
  EXPECT_FALSE(c.next_block());
}

TEST(SseBuffer, CharacterSplitAcrossChunksIsJoined) {
  SseBuffer b;
  // E2 82 are the first two of the three bytes of the euro sign; AC completes it below.
  b.push_bytes("data: \xE2\x82");
  EXPECT_EQ(b.pending(), "data: ") << "undecoded bytes are not pending text";
  b.push_bytes("\xAC\n\n");
  EXPECT_EQ(b.next_block(), "data: \xE2\x82\xAC");
  SseBuffer c;
  // No character begins with FF, so no later byte could complete it, and it leaves as a
  // replacement of three bytes.
  c.push_bytes("\xFF");
  EXPECT_EQ(c.take_tail(), "\xEF\xBF\xBD");
}

TEST(SseBuffer, PendingShowsUnconsumedTextWithoutConsumingIt) {
  SseBuffer b;
  b.push_bytes("data: x\n");
  EXPECT_EQ(b.pending(), "data: x\n");
  EXPECT_FALSE(b.next_block());
  EXPECT_EQ(b.pending(), "data: x\n");
  b.push_bytes("\ndata: y");
  EXPECT_EQ(b.next_block(), "data: x");
  EXPECT_EQ(b.pending(), "data: y");
}

TEST(SseBuffer, PushStrTakesDecodedText) {
  SseBuffer b;
  b.push_str("data: €\n");
  b.push_str("\n");
  EXPECT_EQ(b.next_block(), "data: €");
}

TEST(SseBuffer, AnOversizedEventIsDiscardedUpToItsSeparator) {
  SseBuffer b = SseBuffer::with_max_bytes(10);
  b.push_bytes("data: 12345");  // 11 bytes
  EXPECT_EQ(b.overflow_count(), 1u);
  EXPECT_FALSE(b.next_block());
  // "678" and its separator still belong to the dropped event, so they neither count against the
  // limit nor raise the overflow count. What is left, "data: x\n\n", has 9 bytes and fits in 10.
  b.push_bytes("678\n\ndata: x\n\n");
  EXPECT_EQ(b.next_block(), "data: x");
  EXPECT_FALSE(b.next_block());
  EXPECT_EQ(b.overflow_count(), 1u);
}

TEST(SseBuffer, TheLimitCountsBufferedTextAndAcceptsExactlyTheLimit) {
  SseBuffer b = SseBuffer::with_max_bytes(10);
  b.push_bytes("0123456789");
  EXPECT_EQ(b.overflow_count(), 0u);
  b.push_bytes("");
  EXPECT_EQ(b.overflow_count(), 0u);
  EXPECT_EQ(b.pending(), "0123456789");
  // The eleventh byte drops the ten already held as well, since they are part of the same
  // unfinished event.
  b.push_bytes("x");
  EXPECT_EQ(b.overflow_count(), 1u);
  EXPECT_EQ(b.pending(), "");
}

TEST(SseBuffer, ASkipEndsAtASeparatorThatStartedInDiscardedText) {
  SseBuffer b = SseBuffer::with_max_bytes(12);
  b.push_bytes("abcdef\n");  // 7 bytes, kept
  // 7 + 11 > 12: the unfinished event is dropped; it ended with LF, so the CR LF that opens this
  // chunk completes its separator and what follows is a new event.
  b.push_bytes("\r\ndata: z\n\n");
  EXPECT_EQ(b.overflow_count(), 1u);
  EXPECT_EQ(b.next_block(), "data: z");
  EXPECT_FALSE(b.next_block());
}

TEST(SseBuffer, EventsAfterAnOverflowAreDeliveredWhateverTheChunking) {
  const std::string stream = "data: " + std::string(100, 'x') + "\n\ndata: small\n\n";
  // The first event has 106 bytes before its separator. Up to cut 40 the first chunk is held and
  // the second overflows; from 41 the first overflows by itself. Cut 107 falls between the two
  // LFs, so the skip must remember the first one across the push.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Blocks got = feed({stream.substr(0, cut), stream.substr(cut)}, SseBuffer::with_max_bytes(40));
    ASSERT_EQ(got, (Blocks{"data: small"})) << "split at " << cut;
  }
}

// The cap counts what the push itself adds, decoded, beside what is held: one byte past it is
// refused and exactly the cap taken, however the held bytes are made up.
TEST(SseBuffer, TheLimitCountsThePushItselfBesideWhatIsHeld) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // pushed first, all taken
    std::string push;               // the push judged
    std::size_t after;              // what the buffer would then hold, decoded
  };
  const std::string a13(13, 'a');
  // A held E2 counts as 1 byte, but an "a" after it proves it ill-formed and it becomes 3 bytes:
  // with 13 letters that makes 16, with 14 it makes 17. An unfinished E2 82 at the end stays at 2.
  // The literals after FF are split because "a" and "b" are hex digits and would be read as part
  // of the escape.
  const Case cases[] = {
      {"nothing held, one past", {}, std::string(17, 'a'), 17},
      {"nothing held, exactly", {}, std::string(16, 'a'), 16},
      {"pending text, one past", {"data"}, a13, 17},
      {"pending text, exactly", {"data"}, std::string(12, 'a'), 16},
      {"an unfinished character at the push's end, one past", {}, std::string(15, 'a') + "\xE2\x82", 17},
      {"an unfinished character at the push's end, exactly", {}, std::string(14, 'a') + "\xE2\x82", 16},
      {"ill-formed bytes as replacements, one past", {}, "\xFF\xFF\xFF\xFF\xFF" "ab", 17},
      {"ill-formed bytes as replacements, exactly", {}, "\xFF\xFF\xFF\xFF\xFF" "a", 16},
      {"held bytes of a character completed, one past", {"\xE2\x82"}, "\xAC" + std::string(14, 'a'), 17},
      {"held bytes of a character completed, exactly", {"\xE2\x82"}, "\xAC" + a13, 16},
      {"a held byte turned replacement, one past", {"\xE2"}, std::string(14, 'a'), 17},
      {"a held byte turned replacement, exactly", {"\xE2"}, a13, 16},
      {"text and held bytes, one past", {"ab\xE2"}, "\x82\xAC" + std::string(12, 'a'), 17},
      {"text and held bytes, exactly", {"ab\xE2"}, "\x82\xAC" + std::string(11, 'a'), 16},
      {"held bytes completed, an unfinished character at the push's end, one past", {"\xE2"},
       "\x82\xAC" + std::string(12, 'a') + "\xE2\x82", 17},
      {"held bytes completed, an unfinished character at the push's end, exactly", {"\xE2"},
       "\x82\xAC" + std::string(11, 'a') + "\xE2\x82", 16},
      {"held bytes still unfinished after the push, one past", {std::string(14, 'a') + "\xF0\x9F"}, "\x98", 17},
      {"held bytes still unfinished after the push, exactly", {a13 + "\xF0\x9F"}, "\x98", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 16 is repeated in the expectations below and built into the cases' lengths, so
    // they must change together.
    SseBuffer b = SseBuffer::with_max_bytes(16);
    for (const std::string& h : c.held) b.push_bytes(h);
    ASSERT_EQ(b.overflow_count(), 0u);
    b.push_bytes(c.push);
    EXPECT_EQ(b.overflow_count(), c.after > 16 ? 1u : 0u);
    // No case contains a separator, so a refused push leaves nothing behind, neither text nor
    // undecoded bytes.
    EXPECT_EQ(b.held_bytes(), c.after > 16 ? 0u : c.after);
    SseBuffer unlimited;
    for (const std::string& h : c.held) unlimited.push_bytes(h);
    unlimited.push_bytes(c.push);
    // Checks `after` itself against a buffer that never refuses, so a miscounted case shows up as
    // such.
    EXPECT_EQ(unlimited.held_bytes(), c.after) << "the case's own count";
  }
}

TEST(SseBuffer, BlankPrefixCountsTheWhiteSpaceInFrontAsTextArrivesAndLeaves) {
  SseBuffer b;
  EXPECT_EQ(b.blank_prefix(), 0u);
  b.push_bytes("\n\n \t");
  EXPECT_EQ(b.blank_prefix(), 4u);
  // U+3000 is white space; its bytes count once the character is whole.
  b.push_bytes("\xE3\x80");
  EXPECT_EQ(b.blank_prefix(), 4u);
  // The 4 bytes from before, 3 for U+3000 and 2 for CR LF make 9.
  b.push_bytes("\x80\r\n");
  EXPECT_EQ(b.blank_prefix(), 9u);
  // An empty block is not the same as no block: an empty optional would compare unequal to "".
  // Taking it consumes both LFs, hence 7 below.
  EXPECT_EQ(b.next_block(), "");
  EXPECT_EQ(b.blank_prefix(), 7u) << "a block taken from the front";
  b.push_bytes("data: x\n\n  \n\n");
  EXPECT_EQ(b.blank_prefix(), 7u);
  b.push_bytes(" ");
  EXPECT_EQ(b.blank_prefix(), 7u) << "white space after other text does not count";
  // This block reaches beyond the 7 counted bytes, so the count starts over in what is left: two
  // spaces, two LFs and the last space, 5 bytes.
  EXPECT_EQ(b.next_block(), " \t\xE3\x80\x80\r\ndata: x");
  EXPECT_EQ(b.blank_prefix(), 5u) << "the white space in front of what is left";
  EXPECT_EQ(b.next_block(), "  ");
  EXPECT_EQ(b.blank_prefix(), 1u);
  b.push_bytes("{");
  EXPECT_EQ(b.blank_prefix(), 1u);
  EXPECT_EQ(b.take_tail(), " {");
  EXPECT_EQ(b.blank_prefix(), 0u);
  b.push_bytes("\r\r");
  EXPECT_EQ(b.blank_prefix(), 2u) << "a buffer used on after its tail was taken";
}

TEST(SseBuffer, BlankPrefixOfDecodedTextCutInsideACharacter) {
  SseBuffer b;
  // Decoded text is pending at once, even half a character. The count must stop before it without
  // becoming final, or the completed U+3000 would be missed.
  b.push_str(" \xE3\x80");
  EXPECT_EQ(b.blank_prefix(), 1u);
  b.push_str("\x80x");
  EXPECT_EQ(b.blank_prefix(), 4u) << "the character completed is white space";
}

TEST(SseBuffer, BlankPrefixStartsAgainAfterAnOverflow) {
  SseBuffer b = SseBuffer::with_max_bytes(8);
  b.push_bytes("\n \n ");
  EXPECT_EQ(b.blank_prefix(), 4u);
  b.push_bytes("xxxxx");
  EXPECT_EQ(b.overflow_count(), 1u);
  EXPECT_EQ(b.blank_prefix(), 0u);
  // The first two LFs end the dropped event; only the space and the LF after them remain.
  b.push_bytes("\n\n \n");
  EXPECT_EQ(b.blank_prefix(), 2u) << "what follows the dropped event's separator";
}

TEST(SseBuffer, NextBlockIsBlankLooksWithoutTaking) {
  SseBuffer b;
  EXPECT_FALSE(b.next_block_is_blank());
  b.push_bytes("\n");
  EXPECT_FALSE(b.next_block_is_blank()) << "a final LF cannot be judged yet";
  // The pending text is now LF, CR LF, space, LF. The first LF and the CR LF close an empty block,
  // and " \n" stays behind.
  b.push_bytes("\r\n \n");
  EXPECT_TRUE(b.next_block_is_blank());
  EXPECT_TRUE(b.next_block_is_blank()) << "asking again takes nothing";
  EXPECT_EQ(b.next_block(), "");
  EXPECT_FALSE(b.next_block_is_blank()) << "\" \\n\" is no whole blank line yet";
  b.push_bytes("{\n\n");
  // The block opens with a blank line, so the whole block has to be looked at, not only its first
  // line.
  EXPECT_FALSE(b.next_block_is_blank()) << "the block holds a brace";
  EXPECT_EQ(b.next_block(), " \n{");
  b.push_bytes("\xE3\x80\x80\r\n\r\ndata: y\n\n");
  EXPECT_TRUE(b.next_block_is_blank()) << "a line of Unicode white space";
  EXPECT_EQ(b.next_block(), "\xE3\x80\x80");
  EXPECT_FALSE(b.next_block_is_blank());
  EXPECT_EQ(b.next_block(), "data: y");
  EXPECT_FALSE(b.next_block());
}

TEST(SseBlocks, YieldsCompleteBlocksOnly) {
  SseBlocks blocks("a\n\nb");
  EXPECT_EQ(blocks.next(), "a");
  // A search that finds nothing leaves the position at 3, just behind the separator, so `rest`
  // still returns all of "b".
  EXPECT_FALSE(blocks.next());
  EXPECT_EQ(blocks.rest(), "b");
  EXPECT_EQ(blocks.position(), 3u);
}

TEST(FindSseBlockFrom, ReportsBlockEndAndNextStart) {
  using P = std::pair<std::size_t, std::size_t>;
  // The LF at 2 is followed by CR LF at 3 and 4. The CR at 1 is left out of the block, so it ends
  // at 1 and the next starts at 5.
  EXPECT_EQ(find_sse_block_from("a\r\n\r\nb", 0), (P{1, 5}));
  EXPECT_EQ(find_sse_block_from("a\n\r\nb", 0), (P{1, 4}));
  // Offsets count from the start of the text, not from `from`.
  EXPECT_EQ(find_sse_block_from("a\n\nb\n\n", 3), (P{4, 6}));
  EXPECT_FALSE(find_sse_block_from("a\n", 0)) << "a final LF cannot be judged yet";
  EXPECT_FALSE(find_sse_block_from("a\n\r", 0));
  EXPECT_FALSE(find_sse_block_from("a\r\rb", 0));
}

}  // namespace
}  // namespace vevodaz::proxy::sse
