#include "engine/proxy/providers/stream_pull.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::stream_pull {
namespace {

struct Fed {
  std::vector<std::string> blocks;
  bool within_cap = true;
  friend bool operator==(const Fed&, const Fed&) = default;
};

Fed feed(std::string_view stream, std::size_t cut, std::size_t cap) {
  sse::SseBuffer buffer = sse::SseBuffer::with_max_bytes(cap);
  Fed fed;
  for (std::string_view chunk : {stream.substr(0, cut), stream.substr(cut)}) {
    if (!fed.within_cap) break;
    fed.within_cap = feed_capped_sse(buffer, cap, chunk, [] { return false; },
                                     [&](std::string_view block) { fed.blocks.emplace_back(block); });
  }
  return fed;
}

// The cap judges an event as it is held, decoded: an ill-formed byte counts as its three-byte
// replacement however the reads were cut, so an event near the cap is refused in every cut or
// in none.
TEST(FeedCappedSse, AnEventOfIllFormedBytesIsJudgedTheSameHoweverItIsCut) {
  const std::string event = "data: " + std::string(18, '\xFF');  // 24 bytes; 6 + 54 = 60 decoded
  const std::string stream = event + "\n\ndata: x\n\n";
  struct Case {
    std::size_t cap;
    bool within_cap;
  };
  // With its separator the event holds 62 bytes.
  for (const Case c : {Case{62, true}, Case{61, false}, Case{40, false}, Case{30, false}}) {
    SCOPED_TRACE(c.cap);
    const Fed whole = feed(stream, stream.size(), c.cap);
    EXPECT_EQ(whole.within_cap, c.within_cap);
    if (c.within_cap) EXPECT_EQ(whole.blocks.size(), 2u);
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      ASSERT_EQ(feed(stream, cut, c.cap), whole) << "cut at " << cut;
    }
  }
}

// A character split between reads is counted once it is whole, never as more.
TEST(FeedCappedSse, ACharacterSplitBetweenReadsCountsAsItself) {
  const std::string stream = "data: " + std::string("\xE2\x82\xAC\xE2\x82\xAC") + "\n\n";  // 14 bytes
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    const Fed fed = feed(stream, cut, stream.size());
    ASSERT_TRUE(fed.within_cap) << "cut at " << cut;
    ASSERT_EQ(fed.blocks, std::vector<std::string>{"data: \u20AC\u20AC"}) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::stream_pull
