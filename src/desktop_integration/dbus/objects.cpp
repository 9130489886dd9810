/*
 * Implements the session-bus search and desktop objects on top of the tool index and the App
 * hooks. Searches turn terms into index matches and answer with row ids. Activations push a
 * navigation route onto the desktop event queue and then focus the main window. Render hands its
 * work to the App's render hook and turns the Status into prefixed text.
 */
#include "desktop_integration/dbus/objects.hpp"

#include "desktop_integration/focus.hpp"
#include "platform/core/unicode.hpp"

namespace tovik::desktop_integration::dbus {
namespace {

// Keeps the index's match order, one id per row.
std::vector<std::string> ids_of(const std::vector<const ToolRow*>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto* row : rows) out.push_back(row->id);
  return out;
}

// With no event queue the route is dropped, and callers still focus the main window.
void open_route(const App& app, std::string route) {
  if (app.events) app.events->push(kNavigate, std::move(route));
}

}  // namespace

std::vector<std::string> GnomeSearch::get_initial_result_set(const std::vector<std::string>& terms) const {
  return ids_of(index_.matches(terms));
}

std::vector<std::string> GnomeSearch::get_subsearch_result_set(const std::vector<std::string>& terms) const {
  return get_initial_result_set(terms);
}

// Scans every row for each id; an id that names no row gets no meta, so the answer can be shorter
// than `ids`.
std::vector<GnomeSearch::Meta> GnomeSearch::get_result_metas(const std::vector<std::string>& ids) const {
  std::vector<Meta> out;
  for (const auto& id : ids) {
    for (const auto& row : index_.rows()) {
      if (row.id == id) {
        out.push_back(Meta{row.id, row.name, row.description});
        break;
      }
    }
  }
  return out;
}

void GnomeSearch::activate_result(const std::string& id) const {
  open_route(app_, "#/tool/" + id);
  focus_main(app_);
}

// Terms are joined by single spaces, e.g. {"pdf", "merge"} gives "pdf merge". Empty or all-blank
// terms open no route and only focus the window.
void GnomeSearch::launch_search(const std::vector<std::string>& terms) const {
  std::string joined;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += terms[i];
  }
  if (const auto text = unicode::trim_white_space(joined); !text.empty()) open_route(app_, "#/?q=" + urlencode(text));
  focus_main(app_);
}

std::vector<KRunner::Match> KRunner::match(const std::string& query) const {
  std::vector<std::string> terms;
  for (const auto piece : unicode::split_white_space(query)) terms.emplace_back(piece);
  std::vector<Match> out;
  for (const auto* row : index_.matches(terms)) out.push_back(Match{row->id, "Tovik: " + row->name});
  return out;
}

void KRunner::run(const std::string& match_id) const {
  open_route(app_, "#/tool/" + match_id);
  focus_main(app_);
}

void Desktop1::activate() const { focus_main(app_); }

void Desktop1::show_tool(const std::string& id) const {
  open_route(app_, "#/tool/" + id);
  focus_main(app_);
}

std::string Desktop1::render(const std::string& tool_url, const std::string& out_path) const {
  // The child writes to the very path the answer names: both are the trimmed path.
  const std::string path(unicode::trim_white_space(out_path));
  // A process without a render hook answers with error text instead of failing the bus call.
  if (!app_.render) return "error:rendering is not available in this process";
  const Status outcome = app_.render(tool_url, path);
  // For out_path " /tmp/a.png " a true Status gives "written:/tmp/a.png"; otherwise the Status
  // error follows "error:".
  return outcome ? "written:" + path : "error:" + outcome.error();
}

}  // namespace tovik::desktop_integration::dbus
