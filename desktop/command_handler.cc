/*
 * Turns a named call from the page into one reply, passing it to the part of the application that
 * does the work. A call first goes through the access check, then its prefix picks the credential,
 * tool or module branch, and each branch reads its arguments before it touches a dependency.
 * Credential calls reply before dispatch returns; tool calls move the responder into a callback
 * that runs when the pool has finished the job. An argument error becomes a text reply at once,
 * and an expected failure from a dependency becomes a failed reply.
 */
#include "desktop/command_handler.h"

#include <boost/json/object.hpp>

#include "desktop/app_config.h"
#include "desktop/command_args.h"
#include "tool-config/tool.h"

namespace vevodaz::desktop {

namespace json = boost::json;

namespace {

CommandHandler::Reply ok(json::value v) { return {true, std::move(v)}; }
CommandHandler::Reply err(json::value v) { return {false, std::move(v)}; }
// Copies the text into a JSON string of its own, so the view need not outlive the call.
CommandHandler::Reply err_text(std::string_view s) { return {false, json::value(json::string(s))}; }

// The queue of a change to the tool with this wire name: the name when it is one of ours, else
// none (the change is refused anyway).
std::string_view queue_of(std::string_view tool) {
  // The result comes from wire_name and not from the argument, since callers move the argument's
  // string into a job while the queue name is still in use.
  const auto parsed = tool_config::parse_tool(tool);
  return parsed ? tool_config::wire_name(*parsed) : std::string_view();
}

}  // namespace

// An empty name is refused, and so is a single character outside the set: "a/b:c" passes, "a.b"
// does not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : name) {
    bool good = std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!good) return false;
  }
  return true;
}

// Every path out of the branches must give its answer through `respond`; nothing is returned to
// the caller.
void CommandHandler::dispatch(std::string_view command, const json::value& args, const access::Caller& caller,
                              Respond respond) {
  try {
    // Comes before any argument is read, so a refused caller learns nothing about whether its
    // arguments were well formed.
    if (auto refusal = access::check(command, caller)) return respond(err_text(*refusal));
    if (command.starts_with("credential_")) {
      // The prefix alone is not enough: a name such as "credential_x" that is not an application
      // command falls through to the not-found reply below. The last branches of
      // credential_command and tool_command rely on this, because they do not compare the name
      // again.
      if (access::is_app_command(command)) return credential_command(command, args, respond);
    } else if (command.starts_with("tessary_")) {
      if (access::is_app_command(command)) return tool_command(command, args, std::move(respond));
    } else if (command.starts_with("plugin:")) {
      return module_command(command, args, std::move(respond));
    }
    respond(err_text(access::not_found(command)));
  } catch (const std::exception& e) {
    // Covers what is thrown on this thread before dispatch returns; a job already running on the
    // pool is outside this block.
    respond(err_text(e.what()));
  }
}

void CommandHandler::credential_command(std::string_view command, const json::value& args,
                                        const Respond& respond) {
  const auto& store = deps_.credentials;
  // Answered before the name is read, because this command takes no arguments.
  if (command == "credential_store_available") return respond(ok(store.available()));
  auto name = args::string_arg(args, command, "name");
  if (!name) return respond(err_text(name.error()));
  if (command == "credential_read") {
    auto r = store.read(*name);
    if (!r) return respond(err_text(r.error()));
    // Two levels are unwrapped: the outer one is success or failure, the inner one whether a
    // credential is stored. An absent or empty credential is a successful reply of JSON null, not
    // an error.
    return respond(ok(*r ? json::value(json::string(**r)) : json::value(nullptr)));
  }
  if (command == "credential_write") {
    // Read after the name, so a call lacking both is refused for `name`.
    auto secret = args::string_arg(args, command, "secret");
    if (!secret) return respond(err_text(secret.error()));
    auto r = store.write(*name, *secret);
    return respond(r ? ok(nullptr) : err_text(r.error()));
  }
  auto r = store.remove(*name);  // credential_delete
  respond(r ? ok(nullptr) : err_text(r.error()));
}

// Builds a job for the port and gives it to the pool. Argument errors are answered right here and
// start no job.
void CommandHandler::tool_command(std::string_view command, const json::value& args, Respond respond) {
  std::function<WireResult(TessaryPort&)> job;
  // The tool a change is for: changes of one tool are applied in the order the page sent them.
  std::string_view queue;
  // Statuses change nothing, so `queue` stays empty for them.
  if (command == "tessary_tool_statuses") {
    job = [](TessaryPort& p) { return p.statuses(); };
  } else if (command == "tessary_apply_import") {
    auto plan = args::any_arg(args, command, "plan");
    if (!plan) return respond(err_text(plan.error()));
    // The plan is not validated here: one that is not an object, or has no string under "tool",
    // still goes to the port, just with an empty queue name. This look must come before the move
    // below, as `o` and `tool` point into the plan.
    if (const auto* o = plan->if_object()) {
      if (const auto* tool = o->if_contains("tool"); tool && tool->is_string()) {
        queue = queue_of(std::string_view(tool->get_string().data(), tool->get_string().size()));
      }
    }
    // The job owns its plan, because it may run after `args` is gone.
    job = [plan = std::move(*plan)](TessaryPort& p) { return p.apply(plan); };
  } else {
    auto tool = args::string_arg(args, command, "tool");
    if (!tool) return respond(err_text(tool.error()));
    queue = queue_of(*tool);
    job = [tool = std::move(*tool)](TessaryPort& p) { return p.disconnect(tool); };
  }
  tessary::off_the_ui_thread(
      *deps_.tool_pool, deps_.port, std::move(job),
      [respond = std::move(respond)](WireResult r) { respond(r ? ok(std::move(*r)) : err(std::move(r).error())); },
      queue);
}

void CommandHandler::module_command(std::string_view full, const json::value& args, Respond respond) {
  // "plugin:<module>|<command>"; the framework's texts name the command without its module.
  auto bar = full.find('|');
  // 7 is the length of "plugin:". For "plugin:app|name" the bar is at 10, so the module is the 3
  // characters "app" and the command is "name".
  std::string_view module = full.substr(7, bar - 7);
  std::string_view cmd = full.substr(bar + 1);

  if (module == "event" && (cmd == "listen" || cmd == "unlisten" || cmd == "emit" || cmd == "emit_to")) {
    auto event = args::string_arg(args, cmd, "event");
    if (!event) return respond(err_text(event.error()));
    if (!valid_event_name(*event))
      return respond(err_text(args::invalid_args(
          cmd, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")));
    if (cmd == "listen") {
      auto handler = args::u32_arg(args, cmd, "handler");
      if (!handler) return respond(err_text(handler.error()));
      // Ids count up from 1, as fetch_add returns the value before the increment. The counter is
      // atomic, so two calls cannot receive the same id until it wraps.
      return respond(ok(next_event_id_.fetch_add(1)));
    }
    if (cmd == "unlisten") {
      auto id = args::u32_arg(args, cmd, "eventId");
      if (!id) return respond(err_text(id.error()));
      // The id is checked for type and range only; no table of listeners is kept here to remove it
      // from.
      return respond(ok(nullptr));
    }
    json::value payload = nullptr;
    // A missing payload is delivered as JSON null. emit and emit_to share this path.
    if (const auto* o = args.if_object(); o && o->contains("payload")) payload = o->at("payload");
    if (deps_.emit) deps_.emit(*event, payload);
    return respond(ok(nullptr));
  }
  // What the framework tells the page about the application: its product name and version.
  if (module == "app" && cmd == "name") return respond(ok(json::string(kProductName)));
  if (module == "app" && cmd == "version") return respond(ok(json::string(kVersion)));
  if (module == "deep-link" && cmd == "get_current") return respond(ok(deps_.deep_links->current()));
  if (module == "opener" && cmd == "open_url") {
    auto url = args::string_arg(args, cmd, "url");
    if (!url) return respond(err_text(url.error()));
    auto with = args::optional_string_arg(args, cmd, "with");
    if (!with) return respond(err_text(with.error()));
    auto r = deps_.opener->open_url(*url, *with);
    return respond(r ? ok(nullptr) : err_text(r.error()));
  }
  if (module == "http") {
    if (cmd == "fetch") {
      auto cfg = args::client_config_arg(args, cmd);
      if (!cfg) return respond(err_text(cfg.error()));
      // Gives back a resource id, which the page must send as `rid` with the later commands for
      // this request.
      auto rid = deps_.http->fetch(std::move(*cfg));
      return respond(rid ? ok(*rid) : err_text(rid.error()));
    }
    auto rid = args::u32_arg(args, cmd, "rid");
    if (!rid) return respond(err_text(rid.error()));
    if (cmd == "fetch_send") {
      // The responder moves into the callback, so the reply is given whenever the HTTP side calls
      // it.
      return deps_.http->send(*rid, [respond = std::move(respond)](HttpPlugin::Answer a) {
        respond(a ? ok(std::move(*a)) : err_text(a.error()));
      });
    }
    if (cmd == "fetch_read_body") {
      auto a = deps_.http->read_body(*rid);
      return respond(a ? ok(std::move(*a)) : err_text(a.error()));
    }
    if (cmd == "fetch_cancel") deps_.http->cancel(*rid);
    if (cmd == "fetch_cancel_body") deps_.http->cancel_body(*rid);
    return respond(ok(nullptr));
  }
  // Granted by the access list but without a module behind it in this shell.
  respond(err_text(access::not_found(full)));
}

}  // namespace vevodaz::desktop
