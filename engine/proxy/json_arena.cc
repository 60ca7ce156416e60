#include "engine/proxy/json_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define VEVODAZ_KEEP_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEVODAZ_KEEP_POISONS 1
#endif
#endif
#ifdef VEVODAZ_KEEP_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace vevodaz::proxy {
namespace {

namespace json = boost::json;

// A block's size, kept in front of it: Boost's monotonic arena gives a block back with its
// capacity, which is less than what it asked for (its block header is left out), so the size told
// to `deallocate` is not the size allocated.
struct alignas(std::max_align_t) BlockHead {
  std::size_t size;  // what `allocate` was asked for
};

// The room in front of a block of alignment `align` for its head; the block stays aligned.
std::size_t head_room(std::size_t align) { return std::max(sizeof(BlockHead), align); }

std::align_val_t new_alignment(std::size_t align) { return std::align_val_t(std::max(align, alignof(BlockHead))); }

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// A block the keep may hold is a mapping of its own, never part of malloc's heap (json_arena.h).
bool mapped(std::size_t n, std::size_t align) { return n >= kKeptArenaBlockMin && align <= page_size(); }

// The whole pages of a mapped block and its head.
std::size_t mapping_size(std::size_t n, std::size_t align) {
  return (head_room(align) + n + page_size() - 1) / page_size() * page_size();
}

#ifdef VEVODAZ_KEEP_POISONS
// Under AddressSanitizer a mapped block is not unmapped as it is freed: the next large block would
// be mapped at its address, and a read or write through a pointer into the freed tree would reach
// another request's live tree unreported. It is held poisoned instead, its pages given back, so
// that what the process holds in memory stays as it is elsewhere, and unmapped, the oldest first,
// once those held exceed `kHeldFreedArenaBytes` (a block larger than that is held alone). Its
// shadow is cleared before the unmapping: whatever is mapped there next starts addressable.
// Thread-safe; takes its own lock, after the keep's when called under it.
class FreedMappings {
 public:
  FreedMappings() : held_(kMostHeld) {}

  void hold(unsigned char* base, std::size_t size) noexcept {
    ASAN_POISON_MEMORY_REGION(base, size);
    // On failure the pages merely stay in memory until the unmapping.
    (void)::madvise(base, size, MADV_DONTNEED);
    std::lock_guard lock(mutex_);
    while (count_ > 0 && (count_ == kMostHeld || held_bytes_ + size > kHeldFreedArenaBytes)) {
      const Mapping& oldest = held_[first_];
      ASAN_UNPOISON_MEMORY_REGION(oldest.base, oldest.size);
      ::munmap(oldest.base, oldest.size);
      held_bytes_ -= oldest.size;
      first_ = (first_ + 1) % kMostHeld;
      --count_;
    }
    held_[(first_ + count_) % kMostHeld] = {base, size};
    ++count_;
    held_bytes_ += size;
  }

 private:
  // Every mapping is at least `kKeptArenaBlockMin`.
  static constexpr std::size_t kMostHeld = kHeldFreedArenaBytes / kKeptArenaBlockMin;

  struct Mapping {
    unsigned char* base;
    std::size_t size;
  };

  std::mutex mutex_;
  std::vector<Mapping> held_;   // guarded by mutex_: a ring of `count_` from `first_`, the oldest first
  std::size_t first_ = 0;       // guarded by mutex_
  std::size_t count_ = 0;       // guarded by mutex_
  std::size_t held_bytes_ = 0;  // guarded by mutex_
};

// Never destroyed, like the keep.
FreedMappings& freed_mappings() {
  static FreedMappings* const mappings = new FreedMappings;
  return *mappings;
}
#endif

// Gives a mapped block back to the system (under AddressSanitizer, held a while first).
void unmap(unsigned char* base, std::size_t size) noexcept {
#ifdef VEVODAZ_KEEP_POISONS
  freed_mappings().hold(base, size);
#else
  ::munmap(base, size);
#endif
}

void* allocate_new(std::size_t n, std::size_t align) {
  const std::size_t room = head_room(align);
  unsigned char* base = nullptr;
  if (mapped(n, align)) {
    void* m = ::mmap(nullptr, mapping_size(n, align), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<unsigned char*>(m);
  } else {
    base = static_cast<unsigned char*>(::operator new(room + n, new_alignment(align)));
  }
  ::new (base + room - sizeof(BlockHead)) BlockHead{n};
  return base + room;
}

std::size_t block_size(void* p) {
  return std::launder(reinterpret_cast<BlockHead*>(static_cast<unsigned char*>(p) - sizeof(BlockHead)))->size;
}

// `n` is the size `allocate_new` was asked for.
void free_new(void* p, std::size_t n, std::size_t align) noexcept {
  unsigned char* base = static_cast<unsigned char*>(p) - head_room(align);
  if (mapped(n, align)) {
    unmap(base, mapping_size(n, align));
  } else {
    ::operator delete(base, new_alignment(align));
  }
}

// Under AddressSanitizer a block is poisoned while the keep holds it, so a read or write through a
// pointer into a freed tree is still reported (use-after-poison), as it is for a block given back
// to malloc or to the system (`FreedMappings`). Elsewhere these do nothing.
void poison_kept([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef VEVODAZ_KEEP_POISONS
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

void unpoison_leaving([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef VEVODAZ_KEEP_POISONS
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// The arenas' upstream. A kept block is taken again only for its own size and alignment: an arena
// asks for the same sizes (powers of two, plus its block header) request after request.
class KeptBlocks final : public json::memory_resource {
 public:
  KeptBlocks() { kept_.reserve(kMostKeptBlocks); }

  void release() noexcept {
    std::lock_guard lock(mutex_);
    for (const Block& b : kept_) {
      unpoison_leaving(b.p, b.size);
      free_new(b.p, b.size, b.align);
    }
    kept_.clear();
    kept_bytes_ = 0;
  }

  std::size_t kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

 private:
  static constexpr std::size_t kMostKeptBlocks = kKeptArenaBytes / kKeptArenaBlockMin;

  struct Block {
    void* p;
    std::size_t size;
    std::size_t align;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n >= kKeptArenaBlockMin) {
      std::lock_guard lock(mutex_);
      // The latest first: its pages are the likeliest to be in a cache still.
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->size == n && it->align == align) {
          void* p = it->p;
          kept_bytes_ -= n;
          kept_.erase(std::next(it).base());
          unpoison_leaving(p, n);
          return p;
        }
      }
    }
    return allocate_new(n, align);
  }

  void do_deallocate(void* p, std::size_t /*capacity*/, std::size_t align) override {
    const std::size_t n = block_size(p);
    if (n >= kKeptArenaBlockMin) {
      std::lock_guard lock(mutex_);
      // Never past the room reserved at the start, so this never allocates.
      if (kept_bytes_ + n <= kKeptArenaBytes && kept_.size() < kMostKeptBlocks) {
        // Poisoned before another thread can take it.
        poison_kept(p, n);
        kept_.push_back({p, n, align});
        kept_bytes_ += n;
        return;
      }
    }
    free_new(p, n, align);
  }

  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  mutable std::mutex mutex_;
  std::vector<Block> kept_;     // guarded by mutex_
  std::size_t kept_bytes_ = 0;  // guarded by mutex_
};

// Never destroyed: an arena freed while the process exits still has its upstream.
KeptBlocks& keep() {
  static KeptBlocks* const blocks = new KeptBlocks;
  return *blocks;
}

}  // namespace

json::storage_ptr arena_storage(std::size_t first_block) {
  return json::make_shared_resource<json::monotonic_resource>(first_block, json::storage_ptr(&keep()));
}

void release_kept_arena_blocks() { keep().release(); }

std::size_t kept_arena_bytes() { return keep().kept_bytes(); }

}  // namespace vevodaz::proxy
