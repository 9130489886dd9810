#include "presentation_windows/router.hpp"

#include <memory>

#include "platform/runtime/runtime.hpp"

namespace tovik::presentation_windows {

namespace {
CommandHandler settling(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return [handler = std::move(handler)](const wire::Call& call, const webview::Responder& responder) {
    responder.settle(handler(call));
  };
}
}  // namespace

Command ui(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return Command{Runs::Ui, settling(std::move(handler))};
}

Command task(std::function<Result<wire::ordered_json>(const wire::Call&)> handler) {
  return Command{Runs::Task, settling(std::move(handler))};
}

Spawn blocking_pool() {
  return [](std::function<void()> work) { runtime::Runtime::shared().spawn_blocking(std::move(work)); };
}

webview::Router main_commands(CommandTable table, Spawn spawn) {
  auto rows = std::make_shared<const CommandTable>(std::move(table));
  return [rows, spawn = std::move(spawn)](const std::string& label, const std::string&, wire::Call call,
                                           webview::Responder responder) {
    if (label != "main") {
      responder.reject(std::string(kNotMainWindow));
      return true;
    }
    auto it = rows->find(call.command);
    if (it == rows->end()) return false;
    const Command& command = it->second;
    if (command.runs == Runs::Ui) {
      command.handle(call, responder);
      return true;
    }
    // Answered from the task: decoding happens there too, so even a decoding failure arrives later.
    spawn([rows, &command, call = std::move(call), responder = std::move(responder)] {
      command.handle(call, responder);
    });
    return true;
  };
}

}  // namespace tovik::presentation_windows
