#pragma once
// The main window's command router of the desktop modes: a table from command name to handler,
// wrapped in the window check. A call from any web view but `main` is refused before its name is
// looked at; a name not in the table is handed back to the bridge, which answers it as unknown;
// synchronous rows run on the UI thread inside the call, task rows on the async runtime.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/app.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::presentation_windows {

inline constexpr std::string_view kNotMainWindow = "Application commands belong to the main window";

enum class Runs { Ui, Task };

// Decodes the call's arguments (first failure wins and is the answer), runs the handler and settles
// the responder once.
using CommandHandler = std::function<void(const wire::Call& call, const webview::Responder& responder)>;

struct Command {
  Runs runs = Runs::Ui;
  CommandHandler handle;
};

// Names compared byte for byte.
using CommandTable = std::map<std::string, Command, std::less<>>;

// A row whose handler answers a value or one message.
Command ui_row(std::function<Result<wire::ordered_json>(const wire::Call&)> handler);
Command task_row(std::function<Result<wire::ordered_json>(const wire::Call&)> handler);

// Where task rows run: the shared runtime's pool for blocking work (each of them waits on a
// browser, the network, a portal, a child or the model).
using Spawn = std::function<void(std::function<void()> work)>;
Spawn blocking_pool();

// Runs the table's row named by the call: a UI row inside this call, a task row through `spawn`
// (decoding included, so even a decoding failure arrives later). False when the table has no row
// of that name.
bool dispatch(const std::shared_ptr<const CommandTable>& rows, const Spawn& spawn, wire::Call call,
              webview::Responder responder);

// The router the application installs. `spawn` runs task rows.
webview::Router main_commands(CommandTable table, Spawn spawn = blocking_pool());

}  // namespace tovik::presentation_windows
