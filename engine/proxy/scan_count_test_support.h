// Counting seams of the proxy's test program: a test bounds what reading a stream costs by counting
// the bytes some text functions look at, not by timing it, so work that starts again at the front
// for every read fails at once, on any machine.
//
//   scan_count::Meter meter({scan_count::Seam::kTrimStart}, 2 * input.size() + 4096);
//   feed(converter, input);                // throws scan_count::BudgetExceeded past the budget
//   EXPECT_GE(meter.bytes(), blank);       // the seams saw the work
//
// The link options in engine/proxy/CMakeLists.txt send every call from another file of
// trim_unicode_whitespace_start, trim_unicode_whitespace and formats::json::parse through a wrapper
// (scan_count_test.cc) that calls the real function and then charges the meter running on its
// thread with the bytes the call looked at. A call made inside another counted call (the trim that
// trims the start for itself, which lld sends through the wrapper too) is left out: its bytes are
// the outer call's. A meter counts only on the thread that made it: run what it measures there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vevodaz::proxy::scan_count {

enum class Seam : unsigned {
  kTrimStart = 1,  // trim_unicode_whitespace_start: the white space and the character that stopped it
  kTrim = 2,       // trim_unicode_whitespace: the white space at both ends and the characters that stopped it
  kParse = 4,      // formats::json::parse: the whole text given
};

struct BudgetExceeded {};

// Counts, while it lives, the bytes that calls on this thread through `seams` look at; the call that
// takes the count past `budget` throws BudgetExceeded (after the real call returned). Meters do not
// nest.
class Meter {
 public:
  Meter(std::initializer_list<Seam> seams, std::uint64_t budget = std::numeric_limits<std::uint64_t>::max())
      : budget_(budget) {
    for (Seam s : seams) seams_ |= static_cast<unsigned>(s);
    running() = this;
  }
  ~Meter() { running() = nullptr; }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  std::uint64_t bytes() const { return bytes_; }

  // What a wrapper holds while the real function runs, and then charges with what it looked at.
  class Call {
   public:
    explicit Call(Seam seam) : seam_(seam), outer_(depth()++ == 0) {}
    ~Call() { --depth(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    void charge(std::uint64_t bytes) {
      Meter* m = running();
      if (!outer_ || m == nullptr || (m->seams_ & static_cast<unsigned>(seam_)) == 0) return;
      m->bytes_ += bytes;
      if (m->bytes_ > m->budget_) throw BudgetExceeded{};
    }

   private:
    Seam seam_;
    bool outer_;
  };

 private:
  static Meter*& running() {
    static thread_local Meter* meter = nullptr;
    return meter;
  }
  static int& depth() {
    static thread_local int calls = 0;
    return calls;
  }

  unsigned seams_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t budget_;
};

}  // namespace vevodaz::proxy::scan_count
