/*
 * Creates the headless tool window: the job's owned strings become views for the init script
 * builder, and the app is asked for a shown but unfocused 1200x800 window at -4000,-4000 with
 * state restoring off.
 */
#include "cli/headless/window.hpp"

#include "cli/headless/init_script.hpp"
#include "platform/webview/app.hpp"

namespace tovik::cli {

namespace {
// The page bridge's invoke (see the page API); `__li` wraps it.
constexpr std::string_view kPageInvoke = "window.__TOVIK__.invoke";
}  // namespace

std::string build_init_script(const CliJob& job) {
  InitScriptJob j{job.tool_id, job.query, std::nullopt, job.stdout};
  // The output is only set when the job has one, so otherwise the script gets null.
  if (job.output) j.output = *job.output;
  return build_init_script(j, kPageInvoke);
}

Status build_offscreen_window(webview::App& app, const CliJob& job) {
  webview::WindowOptions w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tovik";
  w.x = -4000;
  w.y = -4000;
  w.width = 1200;
  w.height = 800;
  w.visible = true;
  w.focus = false;
  w.restore_state = false;
  w.init_scripts = {build_init_script(job)};
  return app.create_window(std::move(w));
}

}  // namespace tovik::cli
