/*
 * Wraps value-returning handlers into rows that settle their responder, and wraps a command table
 * into the router the web-view layer calls. The router refuses every window but main. dispatch
 * then runs the named row on the calling thread, or hands it to the spawn function, which by
 * default is the shared runtime's blocking pool.
 */
#include "presentation_windows/router.hpp"

#include <memory>

#include "platform/runtime/runtime.hpp"

namespace tovik::presentation_windows {

namespace {
// The handler's result, a value or an error, settles the responder once per call. The handler is
// moved into the closure, so each row owns its copy.
CommandHandler settling(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return [handler = std::move(handler)](const wire::Call& call, const webview::Responder& responder) {
    responder.settle(handler(call));
  };
}
}  // namespace

Command ui_row(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return Command{Runs::Ui, settling(std::move(handler))};
}

Command task_row(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return Command{Runs::Task, settling(std::move(handler))};
}

Spawn blocking_pool() {
  return [](std::function<void()> work) { runtime::Runtime::shared().spawn_blocking(std::move(work)); };
}

bool dispatch(const std::shared_ptr<const CommandTable>& rows, const Spawn& spawn, wire::Call call,
              webview::Responder responder) {
  auto it = rows->find(call.command);
  if (it == rows->end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::Ui) {
    command.handle(call, responder);
    return true;
  }
  // `rows` travels with the task, so the row outlives a router dropped meanwhile.
  spawn([rows, &command, call = std::move(call), responder = std::move(responder)] {
    command.handle(call, responder);
  });
  return true;
}

webview::Router main_commands(CommandTable table, Spawn spawn) {
  // The table is made const and shared once, so every call and every spawned task reads the same
  // table without copying it.
  auto rows = std::make_shared<const CommandTable>(std::move(table));
  return [rows, spawn = std::move(spawn)](const std::string& label, const std::string&, wire::Call call,
                                           webview::Responder responder) {
    if (label != "main") {
      responder.reject(std::string(kNotMainWindow));
      return true;
    }
    return dispatch(rows, spawn, std::move(call), std::move(responder));
  };
}

}  // namespace tovik::presentation_windows
