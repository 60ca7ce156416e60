/*
 * Holds the generation in one atomic; a reader that sees a raised value also sees the writes
 * before it.
 */
#include "engine/core/config_generation.h"

#include <atomic>

namespace vevodaz::config_generation {
namespace {

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::uint64_t current() { return g_generation.load(std::memory_order_acquire); }

void advance() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace vevodaz::config_generation
