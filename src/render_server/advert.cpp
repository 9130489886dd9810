/*
 * Publishes and withdraws the render server's advert file, and runs its idle shutdown.
 * write_advert writes the text to a private temporary file and renames it into place, then records
 * the path and token under advert_mutex. clear_advert reads that record and deletes the file only
 * if advert_is_ours finds this pid and token still in it. The idle watchdog compares LAST_ACTIVITY
 * with now_ms and, once the limit has passed, removes the advert before ending the process.
 */
#include "render_server/advert.hpp"

#include "platform/core/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/headless/output.hpp"
#include "platform/core/text.hpp"

namespace tovik::render_server {
namespace fs = std::filesystem;

// The watchdog reads this with relaxed ordering: only the value matters, not its ordering with
// other memory.
std::atomic<std::uint64_t> LAST_ACTIVITY{0};

namespace {
// Guards advert and advert_token. write_advert sets them, and clear_advert and advert_path read
// them.
std::mutex advert_mutex;
std::optional<fs::path> advert;
std::string advert_token;
}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 rather than a wrapped unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string advert_text(std::uint64_t pid, std::uint16_t port, const std::string& token, const std::string& version) {
  nlohmann::json j{{"pid", pid}, {"port", port}, {"token", token}, {"version", version}};
  return j.dump(2);
}

Status write_advert(const fs::path& data_dir, const std::string& text, const std::string& token) {
  const fs::path path = data_dir / "render.json";
  std::error_code ec;
  // When data_dir is missing, its parents are created with default permissions, then its last
  // level with mkdir at 0700. EEXIST is accepted in case the directory appears meanwhile.
  if (!fs::is_directory(data_dir, ec)) {
    if (data_dir.has_parent_path()) fs::create_directories(data_dir.parent_path(), ec);
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return err("could not create " + data_dir.string() + ": " + std::strerror(errno));
  }
  const auto fail = [&](int e) { return err("could not write " + path.string() + ": " + std::strerror(e)); };
  // A fresh file that nobody else can have opened: the token is a secret.
  std::string tmp_name;
  int fd = -1;
  // Tries names .render.json.<pid>.0 through .15. O_EXCL makes an existing name fail with EEXIST,
  // which moves on to the next name, while any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp_name = (data_dir / (".render.json." + std::to_string(::getpid()) + "." + std::to_string(attempt))).string();
    fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  const auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(tmp_name.c_str());
    return fail(e);
  };
  // open's mode is reduced by the umask, so the mode is set to exactly 0600 here. fstat then
  // confirms that no group or other bits remain.
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 0077) != 0) return abandon(errno ? errno : EPERM);
  if (const int e = fileio::write_all(fd, text.data(), text.size()); e != 0) return abandon(e);
  // The data reaches disk before the rename, so render.json never names a file whose contents are
  // still unwritten.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp_name.c_str());
    return fail(errno);
  }
  // rename replaces an existing render.json in one step, so readers see either the old advert or
  // the new one. On failure the temporary file is removed.
  if (::rename(tmp_name.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp_name.c_str());
    return fail(e);
  }
  // The path and token are recorded only once the rename has succeeded.
  std::lock_guard lock(advert_mutex);
  advert = path;
  advert_token = token;
  return {};
}

std::optional<fs::path> advert_path() {
  std::lock_guard lock(advert_mutex);
  return advert;
}

void clear_advert() {
  std::lock_guard lock(advert_mutex);
  if (!advert) return;
  // Another server may have started since and put its own advert in place: leave that one.
  std::ifstream in(*advert, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (!advert_is_ours(buf.str(), static_cast<std::uint64_t>(::getpid()), advert_token)) return;
  std::error_code ec;
  fs::remove(*advert, ec);
}

bool advert_is_ours(std::string_view text, std::uint64_t pid, std::string_view token) {
  // Parsing without exceptions marks bad JSON as discarded. A missing, negative or non-integer
  // pid, or a token that is not a string, makes the answer false.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto p = doc.find("pid");
  const auto t = doc.find("token");
  if (p == doc.end() || t == doc.end() || !p->is_number_unsigned() || !t->is_string()) return false;
  return p->get<std::uint64_t>() == pid && t->get_ref<const std::string&>() == token;
}

std::uint64_t idle_limit_secs() {
  const char* raw = std::getenv("TOVIK_RENDER_IDLE");
  // Absent and unparsable values both fall back to 900 seconds.
  if (raw == nullptr) return 900;
  return cli::parse_seconds(raw).value_or(900);
}

void start_idle_watchdog(std::uint64_t limit_secs) {
  std::thread([limit_secs] {
    // Example: a limit of 900 s becomes 900000 ms. A limit above UINT64_MAX/1000 would overflow
    // the multiplication, so it is pinned at UINT64_MAX.
    const std::uint64_t limit_ms =
        limit_secs > UINT64_MAX / 1000 ? UINT64_MAX : limit_secs * 1000;  // saturate absurd limits
    for (;;) {
      // Checks every 15 seconds, so the process ends up to 15 seconds after the limit is reached.
      // A limit of 0 would end it at the first check.
      std::this_thread::sleep_for(std::chrono::seconds(15));
      const std::uint64_t now = now_ms();
      const std::uint64_t last = LAST_ACTIVITY.load(std::memory_order_relaxed);
      // If the last activity is later than now, as after the clock is set back, it counts as no
      // idle time.
      const std::uint64_t idle = last > now ? 0 : now - last;
      if (idle >= limit_ms) break;
    }
    const std::string line = "tovik: render server idle for " + std::to_string(limit_secs) + "s, exiting\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    clear_advert();
    // std::_Exit runs no destructors or exit handlers and may leave streams unflushed, so all
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace tovik::render_server
