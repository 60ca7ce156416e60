// The refresh exit test's child: a program that embeds the engine, makes one Codex switch whose
// cached official model list (in the home named by HOME) is old, and returns from main while the
// background refresh that the switch set off waits for the backend's answer:
//
//   vevodaz_codex_exit_child exit
//
// The backend is an upstream of its own on 127.0.0.1 that holds the answer and never goes away. It
// prints "refresh in flight" once the refresh's request has arrived. The answer, a list other than
// the cached one, is sent as the last static object of the program is destroyed, which then waits
// for the refresh to end: a refresh still running at exit would take it and, finding the list
// changed, run the after-refresh hook installed here (as the mode controller installs its own),
// whose function exit has destroyed by then.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "engine/services/provider/codex/official_models.h"
#include "testing/held_upstream.h"
#include "testing/raw_tcp_fake.h"

namespace {

using namespace vevodaz;
namespace official = vevodaz::services::provider::codex_official_models;

constexpr std::string_view kChangedList =
    R"({"models":[{"slug":"gpt-6","visibility":"list","base_instructions":"be brief"}]})";

testing::HeldUpstream& backend() {
  static testing::HeldUpstream& upstream = *new testing::HeldUpstream();
  return upstream;
}

struct AtTheVeryEnd {
  AtTheVeryEnd() {}  // not constexpr: constructed, and so registered for destruction, first
  ~AtTheVeryEnd() {
    if (!answer_now) return;
    backend().answer(testing::http_answer(200, std::string(kChangedList)));
    official::wait_for_refreshes();
  }
  bool answer_now = false;
};
__attribute__((init_priority(101))) AtTheVeryEnd g_at_the_very_end;

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The backend at `origin`; Codex 0.41.0; no built-in list.
class ChildEnv final : public official::Env {
 public:
  explicit ChildEnv(std::string origin) : origin_(std::move(origin)) {}
  std::optional<std::string> client_version() override { return std::string("0.41.0"); }
  official::Fetch fetch(const official::OfficialLogin& login, const std::string& client_version,
                        const std::optional<std::string>& etag) override {
    return official::fetch_models(origin_, login, client_version, etag);
  }
  std::expected<std::vector<boost::json::value>, official::BundledSkip> built_in() override {
    return std::unexpected(official::BundledSkip::NoCli);
  }
  services::subscription::CodexKeychainLogin keychain() override { return services::subscription::KeychainNoLogin{}; }
  std::uint64_t now() override { return 2'000'000'000; }

 private:
  std::string origin_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "exit") return 2;
  official::set_env(std::make_shared<ChildEnv>(backend().base_url()));
  official::set_after_refresh([asked = std::make_shared<std::atomic<int>>(0)] { asked->fetch_add(1); });
  const official::OfficialLogin login{"acc-1|sub:user-1", "at-1", "acc-1"};
  const auto rows = official::rows_for_switch(login);
  if (!rows || rows->rows.empty()) {
    print("error no cached rows");
    return 2;
  }
  static_cast<void>(backend().wait_for_request());
  print("refresh in flight");
  g_at_the_very_end.answer_now = true;
  return 0;
}
