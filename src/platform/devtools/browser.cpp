#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/core/process.hpp"
#include "platform/devtools/connection.hpp"
#include "platform/devtools/devtools.hpp"

namespace tovik::devtools {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string describe_exit(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
    return "";
  if (info.si_code == CLD_EXITED) return " (exit status " + std::to_string(info.si_status) + ")";
  return " (signal " + std::to_string(info.si_status) + ")";
}

}  // namespace

Status check_launch_options(const LaunchOptions& o) {
  if (o.window_size && (o.window_size->first == 0 || o.window_size->second == 0))
    return err("the window size must be at least 1 by 1");
  if (o.user_data_dir && !o.user_data_dir->is_absolute())
    return err("the user data directory must be an absolute path");
  if (o.executable && !executable(*o.executable)) return err("no browser program at " + o.executable->string());
  return {};
}

Result<fs::path> find_browser() {
  if (const char* env = ::getenv("TOVIK_BROWSER"); env != nullptr && *env != '\0') {
    if (executable(env)) return fs::path(env);
    return err(std::string("TOVIK_BROWSER names no browser program: ") + env);
  }
  static const char* const kNames[] = {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome",
                                       "brave-browser", "microsoft-edge"};
  const char* path_env = ::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : kNames) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t colon = std::min(path.find(':', start), path.size());
      const std::string dir = path.substr(start, colon - start);
      if (!dir.empty() && executable(fs::path(dir) / name)) return fs::path(dir) / name;
      start = colon + 1;
    }
  }
  for (const char* p : {"/usr/lib/chromium/chromium", "/snap/bin/chromium", "/opt/google/chrome/chrome"})
    if (executable(p)) return fs::path(p);
  return err("Could not find a Chromium-family browser on this system");
}

std::vector<std::string> launch_arguments(const LaunchOptions& o, const fs::path& profile) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      // Nothing leaves the machine but what the page being captured asks for.
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-breakpad",
      "--metrics-recording-only",
  };
  if (o.headless) {
    // No first window: every page is opened as a target, so a start-up page would only cost a
    // renderer process while the browser starts.
    args.insert(args.end(), {"--headless", "--disable-gpu", "--hide-scrollbars", "--mute-audio", "--no-startup-window"});
  }
  if (o.window_size)
    args.push_back("--window-size=" + std::to_string(o.window_size->first) + "," +
                   std::to_string(o.window_size->second));
  // Chromium's sandbox cannot start as root; anywhere else it stays on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  // A visible browser keeps its first window: closing the user's last window then ends it, as the
  // user expects, where a browser started without one would keep running unseen.
  if (!o.headless) args.push_back("about:blank");
  return args;
}

Result<std::shared_ptr<Browser>> launch(const LaunchOptions& options) {
  if (auto ok = check_launch_options(options); !ok) return std::move(ok).take_error();
  fs::path program;
  if (options.executable) {
    program = *options.executable;
  } else {
    auto found = find_browser();
    if (!found) return std::move(found).take_error();
    program = *found;
  }

  std::shared_ptr<Browser> browser(new Browser());
  fs::path profile;
  if (options.user_data_dir) {
    profile = *options.user_data_dir;
  } else {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "tovik-browser-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(std::string("temporary profile: ") + std::strerror(errno));
    profile = tmpl;
    browser->temp_profile_ = profile;  // from here on the destructor removes it
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return err(std::string("socketpair: ") + std::strerror(errno));
  process::Options po;
  po.argv.push_back(program.string());
  for (auto& a : launch_arguments(options, profile)) po.argv.push_back(std::move(a));
  po.new_process_group = true;
  po.in = process::Stdio::Null;
  po.out = process::Stdio::Null;
  po.err = process::Stdio::Null;
  po.extra_fds = {{3, sv[1]}, {4, sv[1]}};
  auto child = process::spawn(po);
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    return err("start " + program.string() + ": " + child.error());
  }
  browser->pid_ = child->pid;
  browser->headless_ = options.headless;
  browser->window_size_ = options.window_size;
  browser->close_grace_ = options.close_grace;
  browser->connection_ = std::make_shared<Connection>(sv[0]);

  // The first answer proves the browser is up and speaking the protocol.
  auto version = browser->call("Browser.getVersion", ordered_json::object(), options.start_timeout);
  if (!version) {
    std::string why = version.error();
    // Its descriptors close a moment before its exit status can be read.
    if (browser->connection_->closed() && process::wait_for(browser->pid_, std::chrono::milliseconds(2000), false))
      why = "the browser ended before it answered" + describe_exit(browser->pid_);
    return err(std::move(why));  // the destructor kills and reaps what is left
  }
  return browser;
}

Browser::~Browser() {
  if (pid_ > 0) {
    // A browser on a kept profile closes by itself so that it saves its cookies and state; one on a
    // throw-away profile has nothing worth saving, and its orderly shutdown costs up to seconds.
    if (!temp_profile_) {
      if (connection_ && !connection_->closed())
        (void)connection_->call("Browser.close", ordered_json::object(), "", std::chrono::milliseconds(2000));
      (void)process::wait_for(pid_, close_grace_, false);
    }
    // Helpers that outlive the main process (or a browser that would not close) go with the group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)process::wait(pid_);
  }
  if (connection_) connection_->shutdown();
  if (temp_profile_) {
    std::error_code ec;
    fs::remove_all(*temp_profile_, ec);
  }
}

bool Browser::connected() const { return connection_ && !connection_->closed(); }

Result<json> Browser::call(std::string_view method, ordered_json params, std::chrono::milliseconds timeout) {
  if (!connection_) return err(std::string(kConnectionClosed));
  return connection_->call(method, params, "", timeout);
}

Result<std::shared_ptr<Tab>> Browser::new_tab() {
  ordered_json create = {{"url", "about:blank"}};
  auto created = call("Target.createTarget", create);
  if (!created) return std::move(created).take_error();
  auto target = created->find("targetId");
  if (target == created->end() || !target->is_string()) return err("the browser named no target for the new tab");
  const std::string target_id = target->get<std::string>();

  // A tab we cannot drive is closed again rather than left in the user's window.
  auto abandon = [&](Error e) -> Result<std::shared_ptr<Tab>> {
    (void)call("Target.closeTarget", ordered_json{{"targetId", target_id}});
    return e;
  };
  ordered_json attach = {{"targetId", target_id}, {"flatten", true}};
  auto attached = call("Target.attachToTarget", attach);
  if (!attached) return abandon(std::move(attached).take_error());
  auto session = attached->find("sessionId");
  if (session == attached->end() || !session->is_string()) return abandon(Error{"the browser named no session for the new tab"});
  auto tab = std::make_shared<Tab>(connection_, target_id, session->get<std::string>());
  if (auto enabled = tab->call("Page.enable"); !enabled) return abandon(std::move(enabled).take_error());
  // Lifecycle events name the loader of each document, which tells this navigation's load from
  // that of the blank page the tab opened with. A browser without them is waited on by the bare
  // load event.
  tab->lifecycle_events_ = static_cast<bool>(tab->call("Page.setLifecycleEventsEnabled", ordered_json{{"enabled", true}}));
  if (headless_ && window_size_) fit_viewport(*tab);
  return tab;
}

namespace {

using Size = std::pair<std::int64_t, std::int64_t>;

// The page area of a tab: window.innerWidth × window.innerHeight.
std::optional<Size> page_area(Tab& tab) {
  auto inner = tab.evaluate("JSON.stringify([window.innerWidth, window.innerHeight])");
  if (!inner || !inner->contains("value") || !(*inner)["value"].is_string()) return std::nullopt;
  const json size = json::parse((*inner)["value"].get<std::string>(), nullptr, false);
  if (!size.is_array() || size.size() != 2 || !size[0].is_number_integer() || !size[1].is_number_integer())
    return std::nullopt;
  return Size{size[0].get<std::int64_t>(), size[1].get<std::int64_t>()};
}

// The id and outer size of the window that shows a tab.
std::optional<std::pair<json, Size>> window_of(Browser& browser, const Tab& tab) {
  auto window = browser.call("Browser.getWindowForTarget", ordered_json{{"targetId", tab.target_id()}});
  if (!window || !window->is_object() || !window->contains("windowId")) return std::nullopt;
  const json bounds = window->value("bounds", json::object());
  if (!bounds.is_object() || !bounds.value("width", json()).is_number_integer() ||
      !bounds.value("height", json()).is_number_integer())
    return std::nullopt;
  return std::make_pair((*window)["windowId"],
                        Size{bounds["width"].get<std::int64_t>(), bounds["height"].get<std::int64_t>()});
}

bool empty(const Size& s) { return s.first <= 0 || s.second <= 0; }

// Resizes the tab's window so that its page area is `want`, its frame being what the window's
// size has beyond the page area `area`; answers the page area it has afterwards.
std::optional<Size> fit_window(Browser& browser, Tab& tab, Size want, Size area) {
  auto window = window_of(browser, tab);
  if (!window) return area;
  auto resize = [&](Size outer) {
    (void)browser.call("Browser.setWindowBounds",
                       ordered_json{{"windowId", window->first}, {"bounds", {{"width", outer.first}, {"height", outer.second}}}});
  };
  if (empty(area)) {
    // A window no larger than its frame shows no page at all, which tells nothing of the frame:
    // grown by the asked size, it shows at least that much whatever its frame.
    resize({window->second.first + want.first, window->second.second + want.second});
    auto grown = page_area(tab);
    window = window_of(browser, tab);
    if (!grown || empty(*grown) || !window) return grown;
    area = *grown;
  }
  resize({want.first + window->second.first - area.first, want.second + window->second.second - area.second});
  return page_area(tab);
}

}  // namespace

void Browser::fit_viewport(Tab& tab) {
  const Size want{window_size_->first, window_size_->second};
  auto area = page_area(tab);
  if (!area || *area == want) return;
  if (!window_fitted_) {
    window_fitted_ = true;
    area = fit_window(*this, tab, want, *area);
    if (!area || *area == want) return;
  }
  (void)tab.call("Emulation.setDeviceMetricsOverride",
                 ordered_json{{"width", want.first}, {"height", want.second}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

Tab::Tab(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id)
    : connection_(std::move(connection)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

// A long-lived sign-in browser sees many tabs come and go; their event logs go with them.
Tab::~Tab() { connection_->forget(session_id_); }

Result<json> Tab::call(std::string_view method, ordered_json params) {
  return connection_->call(method, params, session_id_, timeout_);
}

Status Tab::navigate(std::string_view url) {
  const std::uint64_t mark = connection_->mark();
  auto r = call("Page.navigate", ordered_json{{"url", url}});
  if (!r) return std::move(r).take_error();
  if (auto e = r->find("errorText"); e != r->end() && e->is_string() && !e->get<std::string>().empty())
    return err(e->get<std::string>());
  // A navigation within the same document (only the fragment changes) has no loader and no load event.
  auto text_of = [&](const char* key) {
    auto it = r->find(key);
    return it != r->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  navigation_loader_ = text_of("loaderId");
  navigation_frame_ = text_of("frameId");
  navigation_pending_ = !navigation_loader_.empty();
  navigation_mark_ = mark;
  return {};
}

Status Tab::wait_until_navigated() {
  if (!navigation_pending_) return {};
  Status r;
  if (lifecycle_events_) {
    const std::string loader = navigation_loader_, frame = navigation_frame_;
    r = connection_->wait_event(session_id_, "Page.lifecycleEvent", navigation_mark_, timeout_, [&](const json& p) {
      return p.is_object() && p.value("name", "") == "load" && p.value("loaderId", "") == loader &&
             (frame.empty() || p.value("frameId", "") == frame);
    });
  } else {
    r = connection_->wait_event(session_id_, "Page.loadEventFired", navigation_mark_, timeout_);
  }
  if (r) navigation_pending_ = false;
  return r;
}

Result<json> Tab::evaluate(std::string_view expression) {
  auto r = call("Runtime.evaluate", ordered_json{{"expression", expression}});
  if (!r) return std::move(r).take_error();
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    std::string text = "the script threw an exception";
    if (ex->is_object()) {
      if (auto e = ex->find("exception"); e != ex->end() && e->is_object() && e->contains("description") &&
                                          (*e)["description"].is_string())
        text = (*e)["description"].get<std::string>();
      else if (auto t = ex->find("text"); t != ex->end() && t->is_string())
        text = t->get<std::string>();
    }
    return err(std::move(text));
  }
  auto result = r->find("result");
  if (result == r->end()) return err("the browser sent no result for the script");
  return std::move(*result);
}

Status Tab::bring_to_front() {
  auto r = call("Page.bringToFront");
  if (!r) return std::move(r).take_error();
  return {};
}

Status Tab::close() {
  auto r = connection_->call("Target.closeTarget", ordered_json{{"targetId", target_id_}}, "", timeout_);
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace tovik::devtools
