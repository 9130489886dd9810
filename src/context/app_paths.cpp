/*
 * Finds the running executable through the /proc link and derives the resource directory from
 * where it lies.
 */
#include "context/app_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace tovik::context {

Result<fs::path> current_exe() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(std::strerror(errno));
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer may be cut: the buffer doubles (256, 512, ...) until the length comes back shorter.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks an executable that was replaced or removed while running.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  if (buf.empty() || buf[0] != '/') return err("the executable's path is not absolute");
  return fs::path(buf);
}

fs::path resource_dir(const PackageInfo& package, const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  // Example: /usr/bin/tovik gives /usr/lib/<package name>; /home/u/build/tovik gives
  // /home/u/build.
  if (dir.filename() == "bin" && dir.parent_path().filename() == "usr") {
    return dir.parent_path() / "lib" / package.name;
  }
  return dir;
}

}  // namespace tovik::context
