/*
 * Implements the desktop event queue and the set of delivered file paths. Producers push events,
 * and path pushes first store the path's key in the set. The page drains at most kMaxPerPoll
 * events per poll through take or take_json. desktop_read_file_json reads only a file whose key is
 * in that set and answers with its bytes as a JSON number array. The two members have separate
 * locks; once an allocation fails, pushes are dropped, polls answer empty and no path counts as
 * delivered.
 */
#include "desktop_integration/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/core/text.hpp"

namespace tovik::desktop_integration {

// Built as ordered_json so the keys are written in the order set here: kind, value, then target.
nlohmann::ordered_json encode(const DesktopEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = event.kind;
  out["value"] = event.value;
  if (event.target) out["target"] = *event.target;
  return out;
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

// Splits on '/', skips empty components and drops "." except as a relative path's first component;
// an absolute path starts the key with "/". Example: "/a//./b/" gives "/a/b", "././a" gives "./a",
// and "/" alone gives "/".
std::string path_key(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string key = absolute ? "/" : "";
  std::size_t parts = 0;  // non-empty components seen so far
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path is kept ("./a" and "a" differ); every other "." is dropped.
    const bool keep = part != "." || (parts == 0 && !absolute);
    // "." components count too, so only the very first component of a relative path can be a kept
    // ".".
    ++parts;
    if (!keep) continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(part);
  }
  return key;
}

void DesktopEvents::enqueue(DesktopEvent event) {
  std::lock_guard lock(events_mutex_);
  if (events_poisoned_) return;
  try {
    // With 257 already waiting, the 128 oldest go first, leaving 129, and the push makes 130.
    if (events_.size() > kMaxWaiting - 1) events_.erase(events_.begin(), events_.begin() + kDropCount);
    events_.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    // From here on no event is queued and every poll answers empty.
    events_poisoned_ = true;
  }
}

void DesktopEvents::add_delivered(const std::filesystem::path& path) {
  std::lock_guard lock(delivered_mutex_);
  if (delivered_poisoned_) return;
  try {
    // Stored as its key, so the page's lookup matches any equal spelling of the path it sends
    // back.
    delivered_.insert(path_key(path.native()));
  } catch (const std::bad_alloc&) {
    delivered_poisoned_ = true;
  }
}

void DesktopEvents::push(std::string_view kind, std::string value) {
  enqueue(DesktopEvent{std::string(kind), std::move(value), std::nullopt});
}

void DesktopEvents::push_path(std::string_view kind, const std::filesystem::path& path) {
  add_delivered(path);  // a member before its event can be seen, so the page may read it at once
  push(kind, path_text(path));
}

void DesktopEvents::push_utility_path(const std::filesystem::path& path, std::string utility) {
  add_delivered(path);
  enqueue(DesktopEvent{std::string(kOpenUtilityFile), path_text(path), std::move(utility)});
}

std::vector<DesktopEvent> DesktopEvents::take(std::size_t limit) {
  std::vector<DesktopEvent> out;
  std::lock_guard lock(events_mutex_);
  if (events_poisoned_) return out;
  const std::size_t n = std::min(limit, events_.size());
  try {
    // Reserving first means the moves below cannot reallocate, so either all n events leave the
    // queue or none do.
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    return out;  // nothing taken, nothing lost
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(events_[i]));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::string DesktopEvents::take_json(std::size_t limit) {
  std::lock_guard lock(events_mutex_);
  if (events_poisoned_) return "[]";
  const std::size_t n = std::min(limit, events_.size());
  std::string text;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(encode(events_[i]));
    // Values are text already; should bytes that are not UTF-8 ever reach the queue, they are
    // replaced rather than failing the whole answer.
    text = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[]";  // nothing taken, nothing lost
  }
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return text;
}

bool DesktopEvents::was_delivered(std::string_view path) const {
  const std::string key = path_key(path);
  std::lock_guard lock(delivered_mutex_);
  return !delivered_poisoned_ && delivered_.count(key) > 0;
}

std::vector<DesktopEvent> desktop_poll_events(DesktopEvents& events) { return events.take(DesktopEvents::kMaxPerPoll); }

std::string desktop_poll_events_json(DesktopEvents& events) { return events.take_json(DesktopEvents::kMaxPerPoll); }

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Closes the descriptor on every return path of desktop_read_file_json, including the fstat and
// read errors.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string too_large(std::uintmax_t size) {
  return "file is too large to read: " + std::to_string(size) + " bytes (the limit is " +
         std::to_string(kMaxReadFileBytes) + " bytes)";
}

}  // namespace

Result<std::string> desktop_read_file_json(DesktopEvents& events, std::string_view path) {
  // The check compares path keys, so "/x//y" passes for a delivered "/x/y".
  if (!events.was_delivered(path)) return err("path was not delivered by the desktop");
  // Non-blocking: a delivered file replaced by a pipe must not hold the UI thread in open or read.
  Fd file{::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return err(os_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return err(os_error(errno));
  // Only regular files report a usable size up front; other kinds are limited by the running count
  // in the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxReadFileBytes) {
    return err(too_large(static_cast<std::uintmax_t>(st.st_size)));
  }

  // The decimal text of each byte value, built once, so the loop appends a ready string instead of
  // formatting every byte.
  static const std::array<std::string, 256> kNumbers = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  std::string out;
  try {
    // Each byte takes at most four characters ("255,"), plus the two brackets: a 3-byte file
    // reserves 14. Other kinds start at 4096.
    out.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) * 4 + 2 : 4096);
    out.push_back('[');
    std::array<unsigned char, 65536> chunk{};
    std::uintmax_t total = 0;
    for (;;) {
      // With O_NONBLOCK, a pipe holding no data fails with EAGAIN, which comes back as an error
      // instead of a wait.
      const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(os_error(errno));
      }
      if (n == 0) break;
      total += static_cast<std::uintmax_t>(n);
      if (total > kMaxReadFileBytes) return err(too_large(total));  // grew while being read
      for (ssize_t i = 0; i < n; ++i) {
        // Only '[' is in the buffer before the first byte, so commas fall between values: bytes
        // 137 and 80 give "[137,80]".
        if (out.size() > 1) out.push_back(',');
        out.append(kNumbers[chunk[static_cast<std::size_t>(i)]]);
      }
    }
    out.push_back(']');
  } catch (const std::bad_alloc&) {
    return err("file is too large to read: out of memory");
  }
  return out;
}

}  // namespace tovik::desktop_integration
