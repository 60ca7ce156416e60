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

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vevodaz::proxy {
namespace {

namespace json = boost::json;

// A string of `bytes` characters on a new arena whose first block holds `first_block`.
json::value filled(std::size_t first_block, std::size_t bytes) {
  json::value v(json::string_kind, arena_storage(first_block));
  v.get_string().assign(bytes, 'x');
  return v;
}

constexpr std::size_t kMiB = 1024 * 1024;

// The pages holding [p, p + n): whether they are mapped in this process (mincore fails with ENOMEM
// where part of the range is not), how many there are and how many are in memory.
struct Pages {
  bool mapped;
  std::size_t count;
  std::size_t resident;
};

Pages pages_of(const void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) / page * page;
  std::vector<unsigned char> in_memory((end - first) / page);
  Pages pages{false, in_memory.size(), 0};
  if (::mincore(reinterpret_cast<void*>(first), end - first, in_memory.data()) != 0) return pages;
  pages.mapped = true;
  for (unsigned char v : in_memory) pages.resident += v & 1;
  return pages;
}

// Whether the memory of a freed large block [p, p + n) has gone back to the system. Under
// AddressSanitizer the block stays mapped a while, poisoned, with its pages given back, so that a
// use after free is still reported; elsewhere its mapping is gone.
bool given_back(const void* p, std::size_t n) {
  const Pages pages = pages_of(p, n);
#if defined(__SANITIZE_ADDRESS__)
  return pages.mapped && pages.resident == 0;
#else
  return !pages.mapped;
#endif
}

// Whether all of [p, p + n) is in memory.
bool in_memory(const void* p, std::size_t n) {
  const Pages pages = pages_of(p, n);
  return pages.mapped && pages.resident == pages.count;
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
// Under AddressSanitizer its mapping stays a while, poisoned, holding no page.
TEST_F(JsonArena, ALargeBlockTheKeepDoesNotHoldGoesBackToTheSystem) {
  const char* past_the_bound = nullptr;
  const std::size_t past_the_bound_size = 900 * 1024;
  {
    std::vector<json::value> at_once;
    for (std::size_t kept = 0; kept <= kKeptArenaBytes; kept += kMiB) {
      at_once.push_back(filled(kMiB, past_the_bound_size));
    }
    past_the_bound = at_once.back().get_string().data();
    ASSERT_TRUE(in_memory(past_the_bound, past_the_bound_size));
  }
  ASSERT_LE(kept_arena_bytes(), kKeptArenaBytes);
  EXPECT_TRUE(given_back(past_the_bound, past_the_bound_size));

  const char* kept = nullptr;
  const std::size_t kept_size = 60 * 1024;
  {
    json::value v = filled(64 * 1024, kept_size);
    kept = v.get_string().data();
  }
  ASSERT_GT(kept_arena_bytes(), 0u);
  EXPECT_TRUE(in_memory(kept, kept_size));
  release_free_memory();
  EXPECT_TRUE(given_back(kept, kept_size));
}

TEST_F(JsonArena, TheQuietPeriodReleaseEmptiesTheKeep) {
  { json::value v = filled(512 * 1024, 400 * 1024); }
  ASSERT_GT(kept_arena_bytes(), 0u);
  release_free_memory();
  EXPECT_EQ(kept_arena_bytes(), 0u);
}

// Under AddressSanitizer a large block freed past the keep's bound, or emptied from the keep by the
// release, is held poisoned only until `kHeldFreedArenaBytes` more have been freed after it: then
// it is unmapped, and no poison is left behind for whatever is mapped there next. Without
// AddressSanitizer it is unmapped at once.
TEST_F(JsonArena, AFreedLargeBlockIsHeldOnlyUpToItsBound) {
  constexpr std::size_t kBlock = 2 * kMiB;
  // The keep full of smaller blocks, so every block of kBlock freed below goes past it.
  {
    std::vector<json::value> others;
    for (std::size_t i = 0; i < kKeptArenaBytes / kMiB; ++i) others.push_back(filled(kMiB, 900 * 1024));
  }
  ASSERT_GT(kept_arena_bytes() + kBlock, kKeptArenaBytes);

  const char* first = nullptr;
  {
    json::value tree = filled(kBlock, kBlock - 4096);
    first = tree.get_string().data();
  }
  std::size_t freed_after = 0;
  while (pages_of(first, 1).mapped && freed_after <= 2 * kHeldFreedArenaBytes) {
    { json::value tree = filled(kBlock, kBlock - 4096); }
    freed_after += kBlock;
  }
  EXPECT_FALSE(pages_of(first, 1).mapped);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(freed_after, kHeldFreedArenaBytes / 2) << "unmapped early, as good as not held";
  EXPECT_LE(freed_after, kHeldFreedArenaBytes + kBlock);
  EXPECT_EQ(__asan_region_is_poisoned(const_cast<char*>(first), kBlock - 4096), nullptr);
#endif
}

// Death tests run alone in a child process (the program has threads of other tests). The dev build
// always has AddressSanitizer; a test build without it cannot see the reports and fails.
class JsonArenaDeathTest : public JsonArena {
 protected:
  void SetUp() override {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_FAIL() << "the reports are seen only under AddressSanitizer (the dev preset)";
#endif
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JsonArena::SetUp();
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, style_);
    JsonArena::TearDown();
  }

 private:
  std::string style_;
};

// A block in the keep is no more readable than one given back to malloc: under AddressSanitizer a
// read through a pointer into a large tree that was freed, its block kept, is reported.
TEST_F(JsonArenaDeathTest, AReadIntoAFreedLargeTreeIsReported) {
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
}

// Nor is a block the keep had no room for, or one the quiet-period release emptied from it: the
// next large block, another request's, may be mapped where such a block was, and a read or write
// through a pointer into the freed tree would reach that live tree unreported.
TEST_F(JsonArenaDeathTest, AReadIntoAFreedLargeTreeIsReportedPastTheKeepsBound) {
  EXPECT_DEATH(
      {
        const char* freed = nullptr;
        {
          json::value tree = filled(2 * kMiB, 2 * kMiB - 4096);
          freed = tree.get_string().data();
          {
            std::vector<json::value> others;
            for (std::size_t i = 0; i < kKeptArenaBytes / kMiB; ++i) others.push_back(filled(kMiB, 900 * 1024));
          }
          if (kept_arena_bytes() + 2 * kMiB <= kKeptArenaBytes) {
            std::fputs("the keep has room for the tree's block\n", stderr);
            std::abort();
          }
        }
        // No block of its size is kept: this one is mapped anew.
        json::value next = filled(2 * kMiB, 2 * kMiB - 4096);
        volatile char c = freed[1000];
        (void)c;
      },
      "use-after-poison");
}

TEST_F(JsonArenaDeathTest, AWriteIntoAFreedLargeTreeIsReportedAfterTheRelease) {
  EXPECT_DEATH(
      {
        char* freed = nullptr;
        {
          json::value tree = filled(512 * 1024, 400 * 1024);
          freed = tree.get_string().data();
        }
        if (kept_arena_bytes() == 0) {
          std::fputs("the block went back to malloc, not to the keep\n", stderr);
          std::abort();
        }
        release_free_memory();
        // The keep is empty: this one is mapped anew.
        json::value next = filled(512 * 1024, 400 * 1024);
        freed[1000] = 'y';
      },
      "use-after-poison");
}

}  // namespace
}  // namespace vevodaz::proxy
