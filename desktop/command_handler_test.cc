/*
 * Sends commands through a real handler and checks the reply each caller gets. The fixture wires
 * in only links, an opener and a credential directory; the tool port, the pool and the HTTP part
 * are null, so commands that need those cannot be tested with it.
 */
#include "desktop/command_handler.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace json = boost::json;

// Commands that answer on the calling thread, from a handler with nothing behind the tool port.
class CommandHandlerTest : public vevodaz::testing::TempHomeTest {
 protected:
  // The lambda writes to a local variable, so only commands that reply before dispatch returns fit
  // here. If none comes, the preset failure "no answer" is what the test sees.
  CommandHandler::Reply call(std::string_view command, const access::Caller& caller = {"main", true}) {
    CommandHandler::Reply got{false, "no answer"};
    handler_.dispatch(command, json::object(), caller, [&got](CommandHandler::Reply r) { got = std::move(r); });
    return got;
  }

  DeepLinks links_;
  // The launcher is replaced by one that starts nothing and reports success.
  Opener opener_{"xdg-open", [](const std::vector<std::string>&) -> std::expected<void, std::string> { return {}; }};
  // Declared last because it keeps pointers to the two members above, which must outlive it.
  CommandHandler handler_{CommandHandler::Deps{CredentialStore(home_.path() / "cred"), nullptr, nullptr, nullptr,
                                               &links_, &opener_, {}}};
};

// Each refused row changes one half of the accepted caller, so both halves are shown to matter.
TEST_F(CommandHandlerTest, TheApplicationsNameAndVersionAnswerOurPageOnly) {
  struct Case {
    std::string command;
    access::Caller caller;
    bool ok;
    json::value value;
  } cases[] = {
      {"plugin:app|name", {"main", true}, true, "vantrel"},
      {"plugin:app|version", {"main", true}, true, "0.8.1"},
      {"plugin:app|name", {"main", false}, false, "Command plugin:app|name not allowed by ACL"},
      {"plugin:app|version", {"other", true}, false, "Command plugin:app|version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.caller);
    EXPECT_EQ(r.ok, c.ok) << c.command;
    EXPECT_EQ(r.value, c.value) << c.command;
  }
}

}  // namespace
}  // namespace vevodaz::desktop
