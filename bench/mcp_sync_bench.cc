// MCP sync into the tools' own files, in a private temporary home.
//
//   build/<release dir>/bench/mcp_sync_bench
//
//   - ClaudeOneServer: one server written into a 1.5 MB ".claude.json" (500 projects with their
//     prompt history, six servers of the user's), alternating between two specs so every run
//     changes the file: Claude Code's lock directory, one read, the edit in place, the staged write.
//   - GeminiTwentyServers: twenty servers written one after the other into an 8 KB Gemini CLI
//     "settings.json" (each write reads, edits and writes the file).
// Logging is set to errors only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "engine/formats/json/writer.h"
#include "engine/services/mcp/claude_mcp.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace vevodaz;

class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "vevodaz-mcp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    ::setenv("VEVODAZ_TEST_HOME", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string pretty(const json::value& v) { return formats::json::write_pretty(v).value() + "\n"; }

json::object user_servers(int count) {
  json::object servers;
  for (int i = 0; i < count; ++i) {
    servers["server-" + std::to_string(i)] = json::object{
        {"type", "stdio"}, {"command", "npx"}, {"args", json::array{"-y", "@example/mcp-" + std::to_string(i)}},
        {"env", json::object{{"TOKEN_FILE", "/home/u/.config/mcp/" + std::to_string(i)}}}};
  }
  return servers;
}

// Claude Code's state file with 500 projects and their prompt history (about 1.5 MB).
json::object claude_state() {
  json::object root{{"numStartups", 412}, {"theme", "dark"}, {"userID", std::string(64, 'a')}};
  root["mcpServers"] = user_servers(6);
  json::object projects;
  for (int p = 0; p < 500; ++p) {
    json::array history;
    for (int h = 0; h < 10; ++h) {
      history.push_back(json::object{
          {"display", "refactor the module " + std::to_string(h) + " so the tests pass, " + std::string(160, 'x')},
          {"pastedContents", json::object{}}});
    }
    projects["/home/u/src/project-" + std::to_string(p)] =
        json::object{{"allowedTools", json::array{"Bash(npm test)", "Edit"}},
                     {"history", std::move(history)},
                     {"hasTrustDialogAccepted", true},
                     {"lastCost", 1.2345},
                     {"lastSessionId", "0b6c1f0e-8d43-4a55-9b8e-" + std::to_string(100000 + p)}};
  }
  root["projects"] = std::move(projects);
  return root;
}

void ClaudeOneServer(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  BenchHome home;
  fs::create_directories(home.path() / ".claude");
  const std::string text = pretty(claude_state());
  write_file(home.path() / ".claude.json", text);
  const json::value specs[2] = {json::object{{"command", "npx"}, {"args", json::array{"-y", "a"}}},
                                json::object{{"command", "npx"}, {"args", json::array{"-y", "b"}}}};
  int i = 0;
  for (auto _ : state) {
    if (!mcp::claude::sync_single_server_to_claude("bench", specs[i++ % 2])) state.SkipWithError("sync failed");
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ClaudeOneServer)->Unit(benchmark::kMillisecond);

void GeminiTwentyServers(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  BenchHome home;
  json::object settings{{"theme", "GitHub"},
                        {"general", json::object{{"vimMode", true}, {"checkpointing", json::object{{"enabled", true}}}}}};
  settings["mcpServers"] = user_servers(30);
  const std::string text = pretty(settings);
  const fs::path file = home.path() / ".gemini/settings.json";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_file(file, text);
    state.ResumeTiming();
    for (int s = 0; s < 20; ++s) {
      json::value spec = json::object{{"type", "http"},
                                      {"url", "https://mcp.example/" + std::to_string(s) + "/" + std::to_string(round)},
                                      {"headers", json::object{{"Authorization", "Bearer t"}}}};
      if (!mcp::gemini::sync_single_server_to_gemini("bench-" + std::to_string(s), spec)) {
        state.SkipWithError("sync failed");
      }
    }
    ++round;
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(GeminiTwentyServers)->Unit(benchmark::kMillisecond);

}  // namespace
