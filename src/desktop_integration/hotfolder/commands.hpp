#pragma once
// Router row of the hot-folder command (synchronous, main window only).
#include <memory>

#include "desktop_integration/events.hpp"
#include "desktop_integration/hotfolder/hot_folder.hpp"
#include "platform/core/result.hpp"
#include "platform/wire/wire.hpp"

namespace tovik::desktop_integration {

// `path`? text (missing or null stops watching) → null. `sink` receives each new file; the desktop
// start-up passes one that calls DesktopEvents::push_path.
Result<wire::ordered_json> desktop_hotfolder_set_command(const wire::Call& call, HotFolder& hot,
                                                         const PathSink& sink);
// The same with the desktop event queue as the sink: each new file is pushed there with
// DesktopEvents::push_path. The watcher keeps the queue alive for as long as it runs.
Result<wire::ordered_json> desktop_hotfolder_set_command(const wire::Call& call, HotFolder& hot,
                                                         std::shared_ptr<DesktopEvents> events);

}  // namespace tovik::desktop_integration
