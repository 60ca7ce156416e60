// FailingDirReader: directory reads that fail the way a damaged directory or a flaky network
// file system does, for the code that must read past them (platform::read_dir_entries).
//
//   vevodaz::testing::FailingDirReader reader;   // installed while it lives
//   reader.fail_every_other();                   // each entry comes after one failed read
//   prune(folder);
#pragma once

#include <cerrno>

#include "engine/platform/dir_entries.h"

namespace vevodaz::testing {

class FailingDirReader final : public platform::DirReader {
 public:
  FailingDirReader() { platform::set_dir_reader_for_testing(this); }
  ~FailingDirReader() override { platform::set_dir_reader_for_testing(nullptr); }
  FailingDirReader(const FailingDirReader&) = delete;
  FailingDirReader& operator=(const FailingDirReader&) = delete;

  // Every real read is preceded by one that fails with EIO.
  void fail_every_other() { mode_ = Mode::EveryOther; }
  // From now on every read fails.
  void fail_always() { mode_ = Mode::Always; }

  std::expected<std::optional<std::string>, int> next(DIR* dir) override {
    ++reads_;
    if (mode_ == Mode::Always || (mode_ == Mode::EveryOther && (failed_last_ = !failed_last_))) {
      ++failures_;
      return std::unexpected(EIO);
    }
    return platform::system_read_dir_entry(dir);
  }

  int failures() const { return failures_; }

 private:
  enum class Mode { None, EveryOther, Always };
  Mode mode_ = Mode::None;
  bool failed_last_ = false;
  int reads_ = 0;
  int failures_ = 0;
};

}  // namespace vevodaz::testing
