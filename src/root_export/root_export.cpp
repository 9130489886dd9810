/*
 * Copies the embedded assets whose keys fall under the tools and catalog prefixes out to disk as
 * plain files. export_to does the copying; export_and_report and run_export wrap it for the
 * command-line export, and ensure_root wraps it for the per-version content root. ensure_root
 * fills a per-process staging directory beside the root and then renames it into place.
 * is_populated checks for the catalog index, and that check decides both whether a root is reused
 * and whether an export counts as complete.
 */
#include "root_export/root_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/dirs.hpp"
#include "platform/core/fileio.hpp"

namespace fs = std::filesystem;

namespace tovik::root_export {

namespace {
constexpr std::string_view kCatalog = "catalog/tools/index.json";

Status write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // fileio::write_file returns an error number, 0 on success, which std::strerror turns into the
  // message the error carries.
  const int e = fileio::write_file(path.string(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return e == 0 ? Status{} : err(std::strerror(e));
}

// The key as a relative path. Keys come from a walk of the web application, so they never hold
// "." or ".." segments; one that did is not written outside the target.
std::optional<fs::path> relative_path(std::string_view key) {
  // Leading slashes are dropped, so "/tools/a.js" becomes "tools/a.js"; joining an absolute path
  // with fs::path's / would discard the target. A key that is empty or made only of slashes gives
  // nothing.
  const auto start = key.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  const fs::path rel(std::string(key.substr(start)));
  for (const auto& part : rel) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return rel;
}

void remove_tree(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

void report_root_failure(const fs::path& root, const std::string& error) {
  std::fprintf(stderr, "tovik: could not write the bundled tools to %s: %s\n", root.c_str(), error.c_str());
}
}  // namespace

// For example, "/catalog/tools/index.json" is selected, while "/catalog/og/card.png" and
// "/static/app.js" are not.
bool is_selected(std::string_view key) {
  return (key.starts_with("/tools/") || key.starts_with("/catalog/")) && !key.starts_with("/catalog/og/") &&
         !key.starts_with("/catalog/previews/");
}

bool is_populated(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable directory count as not populated instead
  // of throwing.
  return fs::is_regular_file(dir / kCatalog, ec);
}

Result<ExportResult> export_to(const context::Assets& assets, const fs::path& target) {
  // Keys are gathered first and each asset is fetched inside the write loop, so only one
  // decompressed body is held at a time.
  std::vector<std::string> keys;
  for (const auto entry : assets.entries()) {
    if (is_selected(entry.key)) keys.emplace_back(entry.key);
  }
  ExportResult result;
  for (const auto& key : keys) {
    auto bytes = assets.get(key);
    const auto rel = relative_path(key);
    // An absent asset, or a key that relative_path rejects, is skipped without error and not
    // counted.
    if (!bytes || !rel) continue;
    const fs::path file = target / *rel;
    if (file.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      if (ec) return err(ec.message());
    }
    if (auto s = write_file(file, *bytes); !s) return std::move(s).take_error();
    ++result.files;
    result.bytes += bytes->size();
  }
  return result;
}

int export_and_report(const context::Assets& assets, const std::string& target) {
  auto result = export_to(assets, target);
  if (!result) {
    std::fprintf(stderr, "tovik: could not write to %s: %s\n", target.c_str(), result.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "tovik: wrote %zu files (%.1f MB) to %s\n", result->files,
               static_cast<double>(result->bytes) / 1048576.0, target.c_str());
  // Written files stay even when the catalog index is not among them; the status is then 1.
  if (is_populated(target)) return 0;
  std::fprintf(stderr, "tovik: %s is missing - this build embeds no catalog\n", std::string(kCatalog).c_str());
  return 1;
}

void run_export(context::AppContext context, std::string target) {
  const int status = export_and_report(context.assets, target);
  std::fflush(stderr);
  std::exit(status);
}

std::optional<fs::path> content_root(const context::AppContext& context) {
  auto app_dir = dirs::app_data_dir();
  if (!app_dir) return std::nullopt;
  // With the version in the path, each version gets its own root, and a root already filled by the
  // same version is reused.
  return *app_dir / "root" / context.package.version.text();
}

std::optional<fs::path> ensure_root(const context::AppContext& context) {
  return ensure_root(context.assets, content_root(context));
}

std::optional<fs::path> ensure_root(const context::Assets& assets, const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  if (is_populated(*root)) return root;
  std::error_code ec;
  // The parent must exist because the staging directory is created beside the root and renamed
  // onto it.
  fs::create_directories(root->parent_path(), ec);
  if (ec) {
    report_root_failure(*root, ec.message());
    return std::nullopt;
  }
  // Each process fills a directory of its own; the first rename wins.
  const fs::path staging = root->parent_path() / (".staging-" + std::to_string(::getpid()));
  // Clears anything left by an earlier process that had the same id.
  remove_tree(staging);
  fs::create_directories(staging, ec);
  if (ec) {
    report_root_failure(*root, ec.message());
    return std::nullopt;
  }
  if (auto exported = export_to(assets, staging); !exported) {
    remove_tree(staging);
    report_root_failure(*root, exported.error());
    return std::nullopt;
  }
  // POSIX rename fails when the destination is a non-empty directory, so if another process has
  // already put its root in place, this copy is dropped and the other root is accepted if
  // populated.
  if (::rename(staging.c_str(), root->c_str()) != 0) {
    remove_tree(staging);
    if (!is_populated(*root)) {
      report_root_failure(*root, "could not put the exported content root in place at " + root->string());
      return std::nullopt;
    }
  }
  if (is_populated(*root)) return root;
  return std::nullopt;
}

}  // namespace tovik::root_export
