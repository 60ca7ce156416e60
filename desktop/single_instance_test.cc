/*
 * Exercises the single-instance claim with real locks and unix sockets in a temporary home, then
 * the message coding and token lookup beneath it. Both sides of a hand-over live in this one
 * process: each launch is its own SingleInstance, or a bare descriptor or socket plays a faulty
 * holder. Timing comes from events, with the retry pause as the hook through which a test counts
 * tries, waits for the listener or releases the lock. The order is claim() first, then serve() on
 * the primary, whose callback runs on the calling thread for queued launches and on the listener
 * thread afterwards.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
using Claim = SingleInstance::Claim;

class SingleInstanceTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / "run"; }

  // Takes the lock as a running instance would, without listening.
  int hold_lock() {
    // A caller that uses neither this helper nor its own create_directories, such as the
    // five-launch test, leaves making the directory to claim().
    fs::create_directories(dir());
    int fd = ::open((dir() / "vantrel-desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // flock belongs to the open file description, so a SingleInstance opening the same file again
    // conflicts with this descriptor even inside one process. LOCK_NB turns an unexpected holder
    // into a failed check instead of a hang.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  // A retry that never sleeps: counts the pauses and runs `also` at each.
  SingleInstance::Retry counted(int attempts, std::vector<int>& pauses, std::function<void()> also = {}) {
    // `pauses` is captured by reference and must outlive the launch that holds this retry; `also`
    // is copied.
    return SingleInstance::Retry{attempts, [&pauses, also](int failed) {
                                   pauses.push_back(failed);
                                   if (also) also();
                                 }};
  }
};

// Five launches at once: one becomes the instance and listens before it has a window; the other
// four hand their arguments over, which wait in the queue until the window asks for them.
TEST_F(SingleInstanceTest, FiveLaunchesAtOnceGiveOneInstanceAndEveryArgument) {
  constexpr int kLaunches = 5;
  std::promise<void> someone_listens;
  // Shared, because up to four losing launches wait on the one event, each through its own copy.
  std::shared_future<void> listening = someone_listens.get_future().share();
  std::vector<std::unique_ptr<SingleInstance>> launches;
  for (int i = 0; i < kLaunches; ++i) {
    // A launch that finds the lock taken waits, between tries, for the instance to be up: an event,
    // where the application waits a moment.
    launches.push_back(std::make_unique<SingleInstance>(
        dir(), SingleInstance::Retry{3, [listening](int) { listening.wait(); }}));
  }
  std::latch start(kLaunches);
  std::vector<Claim> claims(kLaunches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so `claims` needs no mutex; the joins make the results
      // visible to the main thread.
      claims[i] = launches[i]->claim({"vantrel-desktop", "vantrel://auth/callback?n=" + std::to_string(i)},
                                     "/cwd/" + std::to_string(i), "launcher-" + std::to_string(i) + "_TIME1");
      // The primary is already listening when claim() returns, so a waiter's next try can connect.
      // A second primary would make set_value throw and end the test program.
      if (claims[i] == Claim::Primary) someone_listens.set_value();
    });
  }
  for (auto& t : threads) t.join();

  // An ASSERT, because the index computed below is valid only if a primary exists.
  ASSERT_EQ(std::count(claims.begin(), claims.end(), Claim::Primary), 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), Claim::HandedOver), kLaunches - 1);
  const int primary = static_cast<int>(std::find(claims.begin(), claims.end(), Claim::Primary) - claims.begin());
  SingleInstance& instance = *launches[primary];
  EXPECT_TRUE(instance.listening());

  // The window exists now: the queued launches arrive, then a later one goes straight through, each
  // with the activation token its launcher gave it.
  std::vector<std::string> got;
  std::promise<void> later_arrived;
  instance.serve([&](std::vector<std::string> args, std::string cwd, std::string token) {
    ASSERT_EQ(args.size(), 2u);
    got.push_back(args[1] + " in " + cwd + " with " + token);
    if (args[1] == "vantrel://sixth") later_arrived.set_value();
  });
  std::vector<std::string> want;
  for (int i = 0; i < kLaunches; ++i)
    if (i != primary)
      want.push_back("vantrel://auth/callback?n=" + std::to_string(i) + " in /cwd/" + std::to_string(i) +
                     " with launcher-" + std::to_string(i) + "_TIME1");
  // The four threads race, so arrival order is not fixed: the copy is sorted, while `got` keeps
  // its order for the last check. With primary 2, `want` holds launches 0, 1, 3 and 4, already in
  // sorted order.
  std::vector<std::string> queued = got;
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, want);

  // One attempt has no pause between tries, so the empty pause function is never called.
  SingleInstance sixth(dir(), SingleInstance::Retry{1, {}});
  EXPECT_EQ(sixth.claim({"vantrel-desktop", "vantrel://sixth"}, "/six"), Claim::HandedOver);
  // The callback appends to `got` on the listener thread before it sets this promise, so waiting
  // here makes reading `got` safe.
  later_arrived.get_future().wait();
  EXPECT_EQ(got.back(), "vantrel://sixth in /six with ");
}

TEST_F(SingleInstanceTest, AHolderThatDoesNotListenIsUnreachableAfterTheRetries) {
  int held = hold_lock();
  std::vector<int> pauses;
  SingleInstance launch(dir(), counted(4, pauses));
  EXPECT_EQ(launch.claim({"vantrel-desktop"}, "/"), Claim::Unreachable);
  // Pauses fall between tries: four attempts give three, and none follows the last failure.
  EXPECT_EQ(pauses, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(dir() / "vantrel-desktop.sock"));
  ::close(held);
}

TEST_F(SingleInstanceTest, AHolderThatEndsWhileWeRetryLeavesTheLockToUs) {
  int held = hold_lock();
  std::vector<int> pauses;
  SingleInstance launch(dir(), counted(10, pauses, [&] {
                          // Closing the sole descriptor releases the lock, as the holder's exit
                          // would. Setting `held` to -1 keeps a later pause from closing a reused
                          // descriptor number.
                          if (held >= 0) ::close(held);
                          held = -1;
                        }));
  EXPECT_EQ(launch.claim({"vantrel-desktop"}, "/"), Claim::Primary);
  // Try 1 finds the lock held, pause 1 releases it, and try 2 takes it, so the lock itself is
  // tried again, not just the socket.
  EXPECT_EQ(pauses, (std::vector<int>{1}));
  EXPECT_TRUE(launch.listening());
}

TEST_F(SingleInstanceTest, AHolderThatHangsUpWithoutAnAnswerIsUnreachableAtOnce) {
  int held = hold_lock();
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir() / "vantrel-desktop.sock").string();
  // The address was zeroed, so the copied path stays null-terminated.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the launch starts lets its connect succeed from the backlog, even if the
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(server, 4), 0);
  std::thread hang_up([server] {
    int c = ::accept(server, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  std::vector<int> pauses;
  SingleInstance launch(dir(), counted(5, pauses));
  // The arguments may have been taken: no second try, no instance of our own.
  EXPECT_EQ(launch.claim({"vantrel-desktop", "vantrel://x"}, "/"), Claim::Unreachable);
  // Unlike a holder that cannot be reached, one that accepted the connection ends the tries at
  // once: a repeat could deliver the same arguments twice.
  EXPECT_TRUE(pauses.empty());
  hang_up.join();
  ::close(server);
  ::close(held);
}

TEST_F(SingleInstanceTest, AStaleSocketDoesNotKeepTheFirstLaunchFromListening) {
  fs::create_directories(dir());
  {
    SingleInstance earlier(dir(), SingleInstance::Retry{1, {}});
    ASSERT_EQ(earlier.claim({"vantrel-desktop"}, "/"), Claim::Primary);
  }
  // Checks the test's own premise: the earlier instance left its socket file behind. Binding to an
  // existing path fails, so the next claim has to clear it first.
  ASSERT_TRUE(fs::exists(fs::symlink_status(dir() / "vantrel-desktop.sock")));
  SingleInstance now(dir(), SingleInstance::Retry{1, {}});
  ASSERT_EQ(now.claim({"vantrel-desktop"}, "/"), Claim::Primary);
  EXPECT_TRUE(now.listening());
  std::promise<std::string> arrived;
  now.serve([&](std::vector<std::string> args, std::string, std::string) { arrived.set_value(args.back()); });
  SingleInstance second(dir(), SingleInstance::Retry{1, {}});
  EXPECT_EQ(second.claim({"vantrel-desktop", "vantrel://y"}, "/"), Claim::HandedOver);
  EXPECT_EQ(arrived.get_future().get(), "vantrel://y");
}

TEST_F(SingleInstanceTest, NoLockFileNoInstance) {
  // A regular file as parent makes creating the directory fail whatever the user's permissions, so
  // this holds for root too.
  home_.write("blocked", "a file where the runtime directory should be");
  std::vector<int> pauses;
  SingleInstance launch(home_.path() / "blocked" / "run", counted(5, pauses));
  EXPECT_EQ(launch.claim({"vantrel-desktop"}, "/"), Claim::NoLock);
  EXPECT_TRUE(pauses.empty());
}

TEST(LaunchMessage, RoundTrips) {
  std::vector<std::string> args = {"vantrel-desktop", "vantrel://a?b=\"c\"\n", ""};
  std::vector<std::string> got;
  std::string cwd;
  // The old content shows that decoding resets the token when the message carries none, rather
  // than leaving the caller's value.
  std::string token = "left over";
  ASSERT_TRUE(decode_launch(encode_launch(args, "/home/ü"), got, cwd, token));
  EXPECT_EQ(got, args);
  EXPECT_EQ(cwd, "/home/ü");
  EXPECT_EQ(token, "");
  ASSERT_TRUE(decode_launch(encode_launch(args, "/", "gnome-shell/vantrel/123-0-host_TIME98765"), got, cwd, token));
  EXPECT_EQ(token, "gnome-shell/vantrel/123-0-host_TIME98765");
  // A launch of an earlier version sends no token.
  ASSERT_TRUE(decode_launch(R"({"args":["vantrel-desktop"],"cwd":"/"})", got, cwd, token));
  EXPECT_EQ(token, "");
  // In turn: no JSON, not an object, a non-string argument, no cwd, no args, and a token of the
  // wrong type. A missing token is accepted, a malformed one is not.
  for (const char* bad : {"", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", R"({"cwd":"/"})",
                          R"({"args":[],"cwd":"/","activationToken":5})"})
    EXPECT_FALSE(decode_launch(bad, got, cwd, token)) << bad;
}

TEST(LaunchActivationToken, WaylandsTokenFirstThenTheStartupId) {
  struct Case {
    const char* xdg;
    const char* startup;
    std::string want;
  } cases[] = {
      {"wl-token", "x11-id_TIME5", "wl-token"},
      {nullptr, "x11-id_TIME5", "x11-id_TIME5"},
      {"", "x11-id_TIME5", "x11-id_TIME5"},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  // An empty variable counts as unset: with "" for the Wayland token, the lookup still falls
  // through to the startup id.
  for (const auto& c : cases) {
    auto env = [&c](const char* name) -> const char* {
      if (std::string_view(name) == "XDG_ACTIVATION_TOKEN") return c.xdg;
      if (std::string_view(name) == "DESKTOP_STARTUP_ID") return c.startup;
      return nullptr;
    };
    EXPECT_EQ(launch_activation_token(env), c.want);
  }
}

}  // namespace
}  // namespace vevodaz::desktop
