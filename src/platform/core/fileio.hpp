#pragma once
// Whole writes to descriptors and files, with the error number of the first failure, so each
// caller words its own message.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::fileio {

// Writes all `size` bytes, retrying after signals; 0, or the errno of the failed write.
int write_all(int fd, const void* data, std::size_t size);

// Creates or truncates `path` and writes `bytes` to it; 0, or the errno of the failed step
// (EINVAL for a path holding a NUL byte, which the file system would cut short).
int write_file(const std::string& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace tovik::fileio
