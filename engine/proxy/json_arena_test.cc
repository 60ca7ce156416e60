#include "engine/proxy/json_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/server/memory_trim.h"

namespace vevodaz::proxy {
namespace {

namespace json = boost::json;

// A string of `bytes` characters on a new arena whose first block holds `first_block`.
json::value filled(std::size_t first_block, std::size_t bytes) {
  json::value v(json::string_kind, arena_storage(first_block));
  v.get_string().assign(bytes, 'x');
  return v;
}

// Whether the page holding `p` is mapped in this process (mincore fails with ENOMEM where no
// mapping is).
bool page_mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
  unsigned char resident = 0;
  return ::mincore(start, page, &resident) == 0;
}

// The keep is the process's own: each test starts and ends with it empty.
class JsonArena : public ::testing::Test {
 protected:
  void SetUp() override { release_kept_arena_blocks(); }
  void TearDown() override { release_kept_arena_blocks(); }
};

TEST_F(JsonArena, ALargeBlockGivenBackIsTakenByTheNextArena) {
  const char* first = nullptr;
  {
    json::value v = filled(512 * 1024, 400 * 1024);
    first = v.get_string().data();
  }
  EXPECT_GE(kept_arena_bytes(), 512u * 1024);
  json::value again = filled(512 * 1024, 400 * 1024);
  EXPECT_EQ(again.get_string().data(), first);
  EXPECT_EQ(kept_arena_bytes(), 0u);
}

// Boost's arena gives a block back with its capacity, less than what it asked for: the keep goes
// by the size allocated, and a block serves only an arena asking for that size. Each arena here
// fills its first block to the end: under AddressSanitizer, a block shorter than asked for, or one
// freed at the wrong address, fails the test.
TEST_F(JsonArena, AKeptBlockServesOnlyItsOwnSize) {
  struct Case {
    std::size_t kept_first_block;
    std::size_t next_first_block;
  };
  const std::vector<Case> cases = {
      {128 * 1024, 256 * 1024},
      {256 * 1024, 128 * 1024},
      {64 * 1024, 64 * 1024},
      {1024 * 1024, 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kept_first_block << " then " << c.next_first_block);
    release_kept_arena_blocks();
    { json::value kept = filled(c.kept_first_block, c.kept_first_block - 64); }
    // As long as the block, less the string's own header.
    json::value next = filled(c.next_first_block, c.next_first_block - 64);
    EXPECT_EQ(next.get_string().size(), c.next_first_block - 64);
    EXPECT_EQ(next.get_string().back(), 'x');
  }
}

TEST_F(JsonArena, KeepsNoMoreThanItsBoundAndNoSmallBlock) {
  {
    std::vector<json::value> at_once;
    for (int i = 0; i < 40; ++i) at_once.push_back(filled(1024 * 1024, 900 * 1024));
  }
  EXPECT_LE(kept_arena_bytes(), kKeptArenaBytes);
  EXPECT_GT(kept_arena_bytes(), kKeptArenaBytes / 2);

  release_kept_arena_blocks();
  { json::value small = filled(4096, 3000); }
  EXPECT_EQ(kept_arena_bytes(), 0u);
}

// A large block lives outside malloc's heap: freed when the keep is full, or emptied from the keep
// by the release, its pages are gone from the process at once (in the heap they would stay, to be
// handed out again for anything, and the heap would grow past what the requests in flight hold).
TEST_F(JsonArena, ALargeBlockTheKeepDoesNotHoldGoesBackToTheSystem) {
  const char* past_the_bound = nullptr;
  {
    std::vector<json::value> at_once;
    for (std::size_t kept = 0; kept <= kKeptArenaBytes; kept += 1024 * 1024) {
      at_once.push_back(filled(1024 * 1024, 900 * 1024));
    }
    past_the_bound = at_once.back().get_string().data();
    ASSERT_TRUE(page_mapped(past_the_bound));
  }
  ASSERT_LE(kept_arena_bytes(), kKeptArenaBytes);
  EXPECT_FALSE(page_mapped(past_the_bound));

  const char* kept = nullptr;
  {
    json::value v = filled(64 * 1024, 60 * 1024);
    kept = v.get_string().data();
  }
  ASSERT_GT(kept_arena_bytes(), 0u);
  EXPECT_TRUE(page_mapped(kept));
  release_free_memory();
  EXPECT_FALSE(page_mapped(kept));
}

TEST_F(JsonArena, TheQuietPeriodReleaseEmptiesTheKeep) {
  { json::value v = filled(512 * 1024, 400 * 1024); }
  ASSERT_GT(kept_arena_bytes(), 0u);
  release_free_memory();
  EXPECT_EQ(kept_arena_bytes(), 0u);
}

// A block in the keep is no more readable than one given back to malloc: under AddressSanitizer a
// read through a pointer into a large tree that was freed, its block kept, is reported. The dev
// build always has AddressSanitizer; a test build without it cannot see the report and fails.
TEST(JsonArenaDeathTest, AReadIntoAFreedLargeTreeIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  // The child runs this test alone, in a new process: the program has threads of other tests.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  release_kept_arena_blocks();
  EXPECT_DEATH(
      {
        const char* freed = nullptr;
        {
          json::value v = filled(512 * 1024, 400 * 1024);
          freed = v.get_string().data();
        }
        if (kept_arena_bytes() == 0) {
          std::fputs("the block went back to malloc, not to the keep\n", stderr);
          std::abort();
        }
        volatile char c = freed[1000];
        (void)c;
      },
      "use-after-poison");
  GTEST_FLAG_SET(death_test_style, style);
  release_kept_arena_blocks();
#else
  FAIL() << "the keep's poisoning is seen only under AddressSanitizer (the dev preset)";
#endif
}

}  // namespace
}  // namespace vevodaz::proxy
