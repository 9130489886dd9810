#pragma once
// The three objects served on the session bus, as plain C++: the GNOME Shell search provider, the
// KRunner runner and the program's own desktop interface. The bus layer (services.cpp) only
// decodes arguments and encodes answers around these methods.
#include <string>
#include <vector>

#include "desktop_integration/app.hpp"
#include "desktop_integration/search_index.hpp"

namespace tovik::desktop_integration::dbus {

inline constexpr const char* kIconName = "app.tovik.Desktop";

class GnomeSearch {
 public:
  GnomeSearch(App app, Index index) : app_(std::move(app)), index_(std::move(index)) {}

  struct Meta {
    std::string id, name, description;
  };

  std::vector<std::string> get_initial_result_set(const std::vector<std::string>& terms) const;
  // A fresh search over the whole catalogue; the previous ids are not read.
  std::vector<std::string> get_subsearch_result_set(const std::vector<std::string>& terms) const;
  // One meta per requested id that names a row (first row with that exact id), in request order.
  std::vector<Meta> get_result_metas(const std::vector<std::string>& ids) const;
  void activate_result(const std::string& id) const;
  void launch_search(const std::vector<std::string>& terms) const;

 private:
  App app_;
  Index index_;
};

class KRunner {
 public:
  KRunner(App app, Index index) : app_(std::move(app)), index_(std::move(index)) {}

  struct Match {
    std::string id, text;  // text: "Tovik: " + name
  };
  static constexpr int kMatchType = 100;
  static constexpr double kRelevance = 0.8;

  std::vector<Match> match(const std::string& query) const;
  void run(const std::string& match_id) const;

 private:
  App app_;
  Index index_;
};

class Desktop1 {
 public:
  explicit Desktop1(App app) : app_(std::move(app)) {}

  void activate() const;
  void show_tool(const std::string& id) const;
  // "written:" + the trimmed output path, or "error:" + why not. Blocks until the render child ends.
  std::string render(const std::string& tool_url, const std::string& out_path) const;

 private:
  App app_;
};

}  // namespace tovik::desktop_integration::dbus
