#include "desktop/process_end.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/testing/tray_desktop.h"

namespace vevodaz::desktop {
namespace {

using test_support::until;

// The probe program (desktop/testing/exit_reply_probe.cc) on one end of a socket pair; the test
// holds the other end.
class ExitProbe : public ::testing::Test {
 protected:
  void start(const char* mode) {
    const char* program = std::getenv("VANTREL_EXIT_PROBE");
    ASSERT_NE(program, nullptr) << "VANTREL_EXIT_PROBE names the probe program (CTest sets it)";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = fds[0];
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    GError* error = nullptr;
    probe_ = g_subprocess_launcher_spawn(launcher, &error, program, mode, nullptr);
    g_object_unref(launcher);
    ASSERT_NE(probe_, nullptr) << (error ? error->message : "");
    g_subprocess_wait_async(probe_, nullptr, +[](GObject*, GAsyncResult*, gpointer p) {
      *static_cast<bool*>(p) = true;
    }, &ended_);
  }

  void TearDown() override {
    if (probe_ && !ended_) g_subprocess_force_exit(probe_);
    if (probe_) g_object_unref(probe_);
    if (ours_ >= 0) ::close(ours_);
  }

  int ours_ = -1;
  GSubprocess* probe_ = nullptr;
  bool ended_ = false;
};

// The answer to the call that ended the process reaches the caller. The probe's output is held back
// until its connection is flushed, so an end that does not write out what is queued loses the answer
// every time, not once in a while.
TEST_F(ExitProbe, TheAnswerToTheCallThatEndsTheProcessLeavesBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(start("answer"));
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(ours_, &error);
  ASSERT_NE(socket, nullptr) << (error ? error->message : "");
  ours_ = -1;  // the socket owns it now
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  GDBusConnection* peer =
      g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE, nullptr, nullptr, &error);
  g_object_unref(stream);
  ASSERT_NE(peer, nullptr) << (error ? error->message : "");

  struct Answer {
    bool done = false;
    std::string word;
    std::string error;
  } answer;
  g_dbus_connection_call(peer, nullptr, "/probe", "vantrel.test.Probe", "Quit", nullptr, G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer p) {
                           auto* a = static_cast<Answer*>(p);
                           GError* e = nullptr;
                           if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e)) {
                             const gchar* word = nullptr;
                             g_variant_get(reply, "(&s)", &word);
                             a->word = word;
                             g_variant_unref(reply);
                           } else {
                             a->error = e->message;
                             g_error_free(e);
                           }
                           a->done = true;
                         },
                         &answer);
  EXPECT_TRUE(until([&] { return answer.done && ended_; }));
  EXPECT_EQ(answer.word, "bye") << "the caller got: " << answer.error;
  ASSERT_TRUE(ended_);
  EXPECT_TRUE(g_subprocess_get_if_exited(probe_));
  EXPECT_EQ(g_subprocess_get_exit_status(probe_), 7);
  g_object_unref(peer);
}

// A bus that takes nothing more (its socket full, never read) does not keep the process from ending.
TEST_F(ExitProbe, ABusThatStopsReadingDoesNotKeepTheProcessAlive) {
  ASSERT_NO_FATAL_FAILURE(start("stuck"));
  EXPECT_TRUE(until([&] { return ended_; })) << "the probe is still waiting for its bus";
  ASSERT_TRUE(ended_);
  EXPECT_TRUE(g_subprocess_get_if_exited(probe_));
  EXPECT_EQ(g_subprocess_get_exit_status(probe_), 7);
}

}  // namespace
}  // namespace vevodaz::desktop
