/*
 * Both functions return an error number instead of a message text: 0 on success, otherwise the
 * errno of the first step that failed.
 */
#include "platform/core/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::fileio {

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at p + done until every byte is
  // out.
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const int e = write_all(fd, bytes.data(), bytes.size());
  // A close failure is reported only when all writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && e == 0) return errno;
  return e;
}

}  // namespace tovik::fileio
