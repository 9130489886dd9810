/*
 * Resolves the model directory under the application data directory, reports whether the six model
 * files are present, stores uploaded files and clears the directory. reword_put_file accepts only
 * names from kModelFiles, creates any needed folder, then writes to a unique temporary file beside
 * the target and renames it into place. reword_clear first evicts the cached engine for the
 * directory, then deletes the tree and any parents left empty.
 */
#include "reword/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include "platform/core/fileio.hpp"
#include "platform/core/os_error.hpp"
#include "reword/engine.hpp"

namespace tovik::reword {

namespace fs = std::filesystem;

Result<fs::path> model_root(const AppDataDir& app_data_dir) {
  // An unresolved application data directory fails every operation that needs the model directory.
  if (!app_data_dir) return err("app_data_dir: unknown path");
  return *app_data_dir / kModelDir;
}

bool all_files_present(const fs::path& model_dir) {
  struct stat st {};
  // all_of stops at the first file that cannot be queried, so the files are checked in table order
  // up to the first miss.
  return std::all_of(kModelFiles.begin(), kModelFiles.end(), [&](std::string_view name) {
    // Any stat failure counts as absent, whether the file is missing or access is denied.
    return ::stat((model_dir / name).c_str(), &st) == 0;
  });
}

Result<bool> reword_probe(const AppDataDir& app_data_dir) {
  auto root = model_root(app_data_dir);
  if (!root) return std::move(root).take_error();
  return all_files_present(*root);
}

namespace {

bool header_text_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Only tab and printable ASCII pass; any other byte is reported the same way as a missing
    // header.
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// A name for the temporary file that no concurrent upload picks too.
fs::path temporary_beside(const fs::path& target) {
  // The process id, a shared counter and a per-thread random number together keep names apart
  // across threads and processes.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return target.parent_path() / ("." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "-" + std::to_string(gen() % 1000000));
}

// Writes the whole body to a new temporary file, then renames it over the target.
Status write_replacing(const fs::path& target, std::string_view body) {
  const std::string failure = "write " + target.string() + ": ";
  const fs::path temp = temporary_beside(target);
  // O_EXCL makes the open fail if the name already exists, so an existing file is never reused.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err(failure + os_error_text(errno));
  int error = fileio::write_all(fd, body.data(), body.size());
  // A close error is kept only when the write itself succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  // The rename stays in the target's own directory, so the target is replaced in one step and
  // never appears half written.
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return err(failure + os_error_text(error));
  }
  return {};
}

}  // namespace

Status reword_put_file(const AppDataDir& app_data_dir, const std::optional<std::string>& x_file,
                       const std::string* body) {
  if (!x_file || !header_text_ok(*x_file)) return err("missing header x-file");
  // Only exact table names are accepted, including the one under "onnx/".
  if (std::find(kModelFiles.begin(), kModelFiles.end(), *x_file) == kModelFiles.end()) {
    return err("not a reword model file: " + *x_file);
  }
  if (body == nullptr) return err("reword_put_file expects a raw request body");
  auto root = model_root(app_data_dir);
  if (!root) return std::move(root).take_error();
  const fs::path target = *root / *x_file;
  const fs::path folder = target.parent_path();
  std::error_code ec;
  // Creates the "onnx" folder for the network file; it succeeds when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return err("mkdir " + folder.string() + ": " + os_error_text(ec));
  return write_replacing(target, *body);
}

Status reword_clear(const AppDataDir& app_data_dir) {
  auto root = model_root(app_data_dir);
  if (!root) return std::move(root).take_error();
  // Evicted before deletion so the next generation loads from the fresh files instead of reusing
  // the old engine.
  evict_engine(*root);
  struct stat st {};
  // A directory that is already absent is not an error.
  if (::stat(root->c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(*root, ec);
    if (ec) return err("remove " + root->string() + ": " + os_error_text(ec));
  }
  // Tidy the parents only while they are empty; rmdir never removes anything else.
  const fs::path reword_dir = root->parent_path();
  // The second rmdir runs only after the first succeeded, and each one fails harmlessly on a
  // directory that is not empty.
  if (::rmdir(reword_dir.c_str()) == 0) (void)::rmdir(reword_dir.parent_path().c_str());
  return {};
}

}  // namespace tovik::reword
