/*
 * Router row for setting the hot folder. It reads the optional text argument "path" and passes it
 * with the sink to desktop_hotfolder_set, answering JSON null. The second form builds the sink
 * from the event queue.
 */
#include "desktop_integration/hotfolder/commands.hpp"

namespace tovik::desktop_integration {

Result<wire::ordered_json> desktop_hotfolder_set_command(const wire::Call& call, HotFolder& hot,
                                                         const PathSink& sink) {
  auto path = call.opt<std::string>("path", wire::as_string);
  if (!path) return std::move(path).take_error();
  auto done = desktop_hotfolder_set(hot, sink, *path);
  if (!done) return std::move(done).take_error();
  return wire::ordered_json(nullptr);
}

Result<wire::ordered_json> desktop_hotfolder_set_command(const wire::Call& call, HotFolder& hot,
                                                         std::shared_ptr<DesktopEvents> events) {
  // The lambda holds its own share of the queue, keeping it alive as long as any copy of the sink
  // exists.
  const PathSink sink = [events = std::move(events)](const std::string& kind, const std::filesystem::path& path) {
    events->push_path(kind, path);
  };
  return desktop_hotfolder_set_command(call, hot, sink);
}

}  // namespace tovik::desktop_integration
