// Fake command-line programs for tests that start real processes: small shell scripts in the
// temporary home, and a way to learn that a process has ended without sleeping.
//
//   auto codex = write_fake_program(home_.path() / ".local/bin/codex", "echo codex-cli 0.46.0\n");
//   ...
//   EXPECT_TRUE(process_ends_within(pid, std::chrono::seconds(5)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vevodaz::testing {

// Writes "#!/bin/sh\n" and `body` to `path` (parent folders created) with mode 0755; returns the
// path. The script's commands should name programs by absolute path (/bin/sleep) where the test
// changes PATH.
std::filesystem::path write_fake_program(const std::filesystem::path& path, std::string_view body);

// The decimal process id a fake program wrote into `file` (for example with `echo $$ > file`);
// none when the file is missing or holds no number.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file);

// Waits, by the process's pidfd and never by sleeping, until `pid` has ended (a zombie counts as
// ended); true when it did within `limit` or was already gone.
bool process_ends_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace vevodaz::testing
