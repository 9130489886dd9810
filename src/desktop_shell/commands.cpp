/*
 * Builds the command table of the desktop window, mapping each command name to a row that unpacks
 * the call and forwards to the feature's command. ui_row rows run on the UI thread; task_row rows
 * are used for the commands that block, such as the portal ones. The raw Command rows at the end
 * reply through the responder themselves. Each row reaches shared state through a pointer to
 * SharedState and looks up directories such as dirs::app_data_dir() on each call.
 */
#include "desktop_shell/commands.hpp"

#include "capture/commands.hpp"
#include "cli/headless/app.hpp"
#include "desktop_integration/commands.hpp"
#include "desktop_integration/exports/commands.hpp"
#include "desktop_integration/hotfolder/commands.hpp"
#include "desktop_integration/portal/commands.hpp"
#include "native_transport/commands.hpp"
#include "nearby/commands.hpp"
#include "oauth/commands.hpp"
#include "platform/core/dirs.hpp"
#include "reword/commands.hpp"
#include "site_fetch/commands.hpp"

namespace tovik::desktop_shell {

using presentation_windows::Command;
using presentation_windows::CommandTable;
using presentation_windows::task_row;
using presentation_windows::ui_row;
using wire::Call;
using wire::ordered_json;

CommandTable desktop_commands(SharedState& s, MenuInstaller install_menu) {
  // The rows keep this raw pointer, so `s` must outlive the table and any call still running; the
  // table starts from the headless capture and fetch rows.
  SharedState* st = &s;
  // `capture_page`, `capture_page_pdf` and `remote_fetch`: the same glue as the headless windows.
  CommandTable t = cli::capture_and_fetch_rows(st->session);

  // Page capture, fetches and the OAuth sign-in.
  t["capture_clear_session"] = task_row([st](const Call& c) {
    // The directory is looked up on each call, not once when the table is built.
    return capture::capture_clear_session_command(c, dirs::app_local_data_dir(), st->session);
  });
  t["capture_session_active"] = ui_row([st](const Call& c) {
    return capture::capture_session_active_command(c, dirs::app_local_data_dir(), st->session);
  });
  t["capture_signin_open"] = task_row([st](const Call& c) {
    return capture::capture_signin_open_command(c, dirs::app_local_data_dir(), st->session);
  });
  t["site_fetch"] = task_row([](const Call& c) { return site_fetch::site_fetch_command(c); });
  t["oauth_open"] = ui_row([](const Call& c) { return oauth::oauth_open_command(c); });
  t["oauth_listen"] = ui_row([st](const Call& c) { return oauth::oauth_listen_command(c, st->state); });
  t["oauth_wait"] = task_row([st](const Call& c) { return oauth::oauth_wait_command(c, st->state); });

  // Nearby devices and the encrypted transport.
  t["native_adopt"] = ui_row([](const Call& c) { return native_transport::native_adopt_command(c); });
  t["native_poll_inbound"] = ui_row([](const Call& c) { return native_transport::native_poll_inbound_command(c); });
  t["native_close"] = ui_row([](const Call& c) { return native_transport::native_close_command(c); });
  t["native_plate"] = ui_row([](const Call& c) { return native_transport::native_plate_command(c); });
  t["native_recv"] = ui_row([](const Call& c) { return native_transport::native_recv_command(c); });
  t["native_send"] = ui_row([](const Call& c) { return native_transport::native_send_command(c); });
  t["native_connect"] = ui_row([st](const Call& c) {
    // The transport lookup is built from the nearby state on each call.
    return native_transport::native_connect_command(c, nearby::transport_lookup(*st->nearby));
  });
  t["nearby_hide"] = ui_row([st](const Call& c) { return nearby::nearby_hide_command(c, *st->nearby); });
  t["nearby_decline"] = ui_row([st](const Call& c) { return nearby::nearby_decline_command(c, *st->nearby); });
  t["nearby_exchange_invite"] = task_row([st](const Call& c) {
    return nearby::nearby_exchange_invite_command(c, *st->nearby);
  });
  t["nearby_poll"] = ui_row([st](const Call& c) { return nearby::nearby_poll_command(c, *st->nearby); });
  t["nearby_browse"] = ui_row([st](const Call& c) { return nearby::nearby_browse_command(c, *st->nearby); });
  t["nearby_send_reply"] = ui_row([st](const Call& c) { return nearby::nearby_send_reply_command(c, *st->nearby); });
  t["nearby_set_visible"] = ui_row([st](const Call& c) { return nearby::nearby_set_visible_command(c, *st->nearby); });

  // The local rewriting model.
  t["reword_probe"] = ui_row([](const Call& c) { return reword::reword_probe_command(c, dirs::app_data_dir()); });
  // An error passes through unchanged; on success the command's own value is replaced by null.
  t["reword_put_file"] = task_row([](const Call& c) -> Result<ordered_json> {
    auto r = reword::reword_put_file_command(c, dirs::app_data_dir());
    if (!r) return r;
    // The answer is an empty body, which the page's bridge reads as null.
    return ordered_json(nullptr);
  });
  t["reword_generate"] = task_row([](const Call& c) {
    return reword::reword_generate_command(c, dirs::app_data_dir());
  });
  t["reword_clear"] = task_row([](const Call& c) { return reword::reword_clear_command(c, dirs::app_data_dir()); });

  // The menu bar.
  t["set_menu_data"] = ui_row([install_menu = std::move(install_menu)](const Call& c) -> Result<ordered_json> {
    // A "data" argument that fails to decode returns its error before the menu is touched;
    // install_menu lives inside this row.
    auto data = c.arg<menu::MenuData>("data", menu::decode_menu_data);
    if (!data) return std::move(data).take_error();
    if (auto done = install_menu(*data); !done) return std::move(done).take_error();
    return ordered_json(nullptr);
  });

  // Desktop integration.
  t["desktop_reveal_export"] = ui_row([st](const Call& c) {
    return desktop_integration::desktop_reveal_export_command(c, st->exports);
  });
  t["desktop_note_export"] = ui_row([st](const Call& c) {
    return desktop_integration::desktop_note_export_command(c, st->exports);
  });
  t["desktop_hotfolder_set"] = ui_row([st](const Call& c) {
    // The sink copies the events shared pointer, so the queue stays alive as long as a watcher
    // holds this sink.
    const desktop_integration::PathSink sink = [events = st->events](const std::string& kind,
                                                                      const std::filesystem::path& path) {
      events->push_path(kind, path);
    };
    return desktop_integration::desktop_hotfolder_set_command(c, st->hot, sink);
  });
  // The portal rows are task rows because each blocks until the portal answers.
  t["desktop_read_accent"] = task_row([](const Call& c) {
    return desktop_integration::desktop_read_accent_command(c);
  });
  t["desktop_set_wallpaper_bytes"] = task_row([](const Call& c) {
    return desktop_integration::desktop_set_wallpaper_bytes_command(c, dirs::app_cache_dir());
  });
  t["desktop_set_wallpaper"] = task_row([](const Call& c) {
    return desktop_integration::desktop_set_wallpaper_command(c);
  });
  t["desktop_pick_color"] = task_row([](const Call& c) {
    return desktop_integration::desktop_pick_color_command(c);
  });
  // The file's bytes leave already written as JSON, never built as a JSON value on the UI thread.
  t["desktop_read_file"] = Command{presentation_windows::Runs::Ui, [st](const Call& c, const webview::Responder& r) {
                                     // The Ui row gets the responder and settles it directly
                                     // instead of returning a value.
                                     r.settle_json(desktop_integration::desktop_read_file_command(c, *st->events));
                                   }};
  t["desktop_poll_events"] = Command{presentation_windows::Runs::Ui, [st](const Call& c, const webview::Responder& r) {
                                       r.settle_json(desktop_integration::desktop_poll_events_command(c, *st->events));
                                     }};
  return t;
}

}  // namespace tovik::desktop_shell
