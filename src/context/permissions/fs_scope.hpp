#pragma once
// The file-system scope: the grant's path patterns with their base directories filled in, plus the
// files and folders the user handed over during this run (save-dialog picks, drops). Every path a
// file-system command receives is checked here before anything touches the disk.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions/glob.hpp"
#include "context/permissions/grant.hpp"
#include "platform/core/result.hpp"

namespace tovik::permissions {

class FsScope {
 public:
  // Resolves a base-directory variable ("APPDATA", "DOWNLOAD", …) to a folder, or nothing.
  using BaseDirs = std::function<std::optional<std::filesystem::path>(std::string_view variable)>;

  // Patterns whose variable does not resolve are dropped. Base folders are made canonical (as far as
  // they exist) and glob-escaped before the pattern's own tail is appended.
  FsScope(const Scope& scope, const BaseDirs& base_dirs);
  // The variables of the application's directories from platform/core/dirs.
  static BaseDirs default_base_dirs();

  // The path made canonical (its deepest existing ancestor resolved, the rest appended), or the
  // forbidden-path error when it contains "..", is relative, or no allowance matches.
  Result<std::filesystem::path> check(const std::filesystem::path& path) const;
  // The entry the path names, judged where it lies: like `check`, except that a symbolic link in the
  // last place is not followed (its folder is made canonical, its own name kept). For operations
  // that act on a link itself, such as removing it. A trailing "/" is dropped first.
  Result<std::filesystem::path> check_entry(const std::filesystem::path& path) const;

  // Run-time allowances; they last until the process ends.
  void allow_file(const std::filesystem::path& path);
  void allow_directory(const std::filesystem::path& path);

  std::vector<std::string> allow_patterns() const;

  static std::string forbidden_message(const std::filesystem::path& path);

 private:
  Result<std::filesystem::path> admit(std::filesystem::path canonical, const std::filesystem::path& asked) const;

  std::vector<Glob> allow_;
  std::vector<Glob> deny_;
  mutable std::mutex mu_;
  std::vector<Glob> runtime_allow_;
};

// `path` with ".." refused, made absolute-canonical: symbolic links of every existing ancestor are
// resolved and the part that does not exist yet is appended as given.
Result<std::filesystem::path> canonical_for_scope(const std::filesystem::path& path);

}  // namespace tovik::permissions
