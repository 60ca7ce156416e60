#include "engine/proxy/claude_gemini/shadow.h"

#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;

json::value turn_content(int n) { return json::object{{"parts", json::array{json::object{{"text", std::to_string(n)}}}}}; }

// The texts of a snapshot's turns, oldest first.
std::vector<std::string> turn_texts(const GeminiShadowSessionSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& turn : snapshot.turns) {
    out.emplace_back(turn->content.at("parts").at(0).at("text").as_string());
  }
  return out;
}

TEST(GeminiShadowStore, MissOnAnEmptyStoreChangesNothing) {
  GeminiShadowStore store;
  EXPECT_FALSE(store.get_session("p", "s").has_value());
  EXPECT_EQ(store.session_count(), 0u);
}

TEST(GeminiShadowStore, SixtyFifthTurnDropsTheOldestAndSnapshotsListOldestFirst) {
  GeminiShadowStore store;
  GeminiShadowSessionSnapshot last;
  for (int n = 1; n <= 65; ++n) last = store.record_assistant_turn("p", "s", turn_content(n), {});
  std::vector<std::string> expected;
  for (int n = 2; n <= 65; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(turn_texts(last), expected);
  EXPECT_EQ(last.provider_id, "p");
  EXPECT_EQ(last.session_id, "s");
  auto read = store.get_session("p", "s");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(turn_texts(*read), expected);
  // A turn without calls is stored with an empty call list.
  EXPECT_TRUE(read->turns.front()->tool_calls.empty());
}

// Recording into a 201st session drops the least recently used one; a read or a recording
// makes a session recent.
TEST(GeminiShadowStore, TwoHundredFirstSessionEvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    int touched;        // session read (0: none) before the 201st recording
    bool touch_by_read;
    int evicted;
  };
  const Case cases[] = {{"untouched", 0, true, 1}, {"first read again", 1, true, 2}, {"first recorded again", 1, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeminiShadowStore store;
    for (int n = 1; n <= 200; ++n) store.record_assistant_turn("p", "s" + std::to_string(n), turn_content(n), {});
    if (c.touched > 0) {
      const std::string session = "s" + std::to_string(c.touched);
      if (c.touch_by_read) {
        ASSERT_TRUE(store.get_session("p", session).has_value());
      } else {
        store.record_assistant_turn("p", session, turn_content(0), {});
      }
    }
    store.record_assistant_turn("p", "s201", turn_content(201), {});
    EXPECT_EQ(store.session_count(), 200u);
    EXPECT_FALSE(store.get_session("p", "s" + std::to_string(c.evicted)).has_value());
    for (int n : {1, 2, 3, 200, 201}) {
      if (n != c.evicted) EXPECT_TRUE(store.get_session("p", "s" + std::to_string(n)).has_value()) << n;
    }
  }
}

TEST(GeminiShadowStore, OneSessionIdUnderTwoProvidersIsTwoSessions) {
  GeminiShadowStore store;
  store.record_assistant_turn("a", "s", turn_content(1), {});
  store.record_assistant_turn("b", "s", turn_content(2), {});
  store.record_assistant_turn("a", "s", turn_content(3), {});
  EXPECT_EQ(turn_texts(*store.get_session("a", "s")), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(turn_texts(*store.get_session("b", "s")), (std::vector<std::string>{"2"}));
  // The key is the pair, not the two texts run together.
  EXPECT_FALSE(store.get_session("as", "").has_value());
  EXPECT_FALSE(store.get_session("", "as").has_value());
}

// The calls and content are the store's own: a caller's short-lived memory can go, and a
// snapshot keeps its turns after the store drops them.
TEST(GeminiShadowStore, TurnsOutliveTheCallersMemoryAndTheirEviction) {
  GeminiShadowStore store(1, 1);
  {
    json::monotonic_resource arena;
    json::value content(json::object{{"parts", json::array{json::object{{"text", "kept"}}}}}, &arena);
    json::value args(json::object{{"path", "a.txt"}}, &arena);
    std::vector<GeminiToolCallMeta> calls;
    calls.emplace_back(std::string("call_1"), "read", std::move(args), "sig-1");
    store.record_assistant_turn("p", "s", std::move(content), std::move(calls));
  }
  auto held = store.get_session("p", "s");
  ASSERT_TRUE(held.has_value());
  store.record_assistant_turn("p", "s", turn_content(2), {});   // drops the first turn
  store.record_assistant_turn("p", "other", turn_content(3), {});  // drops the session
  EXPECT_FALSE(store.get_session("p", "s").has_value());
  const GeminiAssistantTurn& turn = *held->turns.at(0);
  EXPECT_EQ(turn.content.at("parts").at(0).at("text"), "kept");
  ASSERT_EQ(turn.tool_calls.size(), 1u);
  EXPECT_EQ(turn.tool_calls[0].id, std::optional<std::string>("call_1"));
  EXPECT_EQ(turn.tool_calls[0].name, "read");
  EXPECT_EQ(turn.tool_calls[0].args, json::parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(turn.tool_calls[0].thought_signature, std::optional<std::string>("sig-1"));
}

// Readers and writers of many sessions at once keep the bounds (run under the sanitizers).
TEST(GeminiShadowStore, ConcurrentReadsAndRecordingsKeepTheBounds) {
  GeminiShadowStore store(16, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int n = 0; n < 200; ++n) {
        const std::string session = "s" + std::to_string((t * 7 + n) % 24);
        if (n % 3 == 0) {
          if (auto snapshot = store.get_session("p", session)) EXPECT_LE(snapshot->turns.size(), 4u);
        } else {
          EXPECT_LE(store.record_assistant_turn("p", session, turn_content(n), {}).turns.size(), 4u);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(store.session_count(), 16u);
}

}  // namespace
}  // namespace vevodaz::proxy::providers
