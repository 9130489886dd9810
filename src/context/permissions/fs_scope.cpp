/*
 * Compiles a grant's allow and deny scope values into path globs and checks paths against them. A
 * path is first made canonical: it is refused if it is relative or holds "..", and is otherwise
 * resolved through symbolic links, including dangling ones in the part that does not exist yet.
 * Only that canonical string is matched; a deny match refuses it, and otherwise a compiled or
 * run-time allow match admits it. Run-time allowances are appended under a mutex, while the
 * compiled lists are fixed once the constructor finishes.
 */
#include "context/permissions/fs_scope.hpp"

#include "platform/core/dirs.hpp"

namespace tovik::permissions {
namespace fs = std::filesystem;
namespace {

constexpr GlobOptions kPathGlob{.literal_separator = true, .literal_leading_dot = true};

// Splits "$APPDATA/saved-state/**" into "APPDATA" and "/saved-state/**".
bool split_variable(const std::string& pattern, std::string& variable, std::string& tail) {
  // Only upper-case letters form the variable. A pattern that does not start with "$", or has no
  // letter after it, returns false, and compile then uses it literally.
  if (pattern.empty() || pattern[0] != '$') return false;
  std::size_t end = 1;
  while (end < pattern.size() && pattern[end] >= 'A' && pattern[end] <= 'Z') ++end;
  variable = pattern.substr(1, end - 1);
  tail = pattern.substr(end);
  return !variable.empty();
}

void compile(const std::vector<ScopeValue>& values, const FsScope::BaseDirs& base_dirs, std::vector<Glob>& out) {
  for (const auto& v : values) {
    if (!v.is_object() || !v.contains("path") || !v["path"].is_string()) continue;
    std::string pattern = v["path"].get<std::string>();
    std::string variable, tail;
    if (!split_variable(pattern, variable, tail)) {
      out.emplace_back(pattern, kPathGlob);
      continue;
    }
    auto base = base_dirs(variable);
    if (!base || base->empty() || !base->is_absolute()) continue;  // never "/Tovik/**"
    auto canon = canonical_for_scope(*base);
    if (!canon) continue;
    std::string prefix = canon->string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/" && !tail.empty()) prefix.clear();
    // The folder is escaped so glob characters in its name match literally; only the tail acts as
    // a pattern.
    out.emplace_back(glob_escape(prefix) + tail, kPathGlob);
  }
}

bool any_match(const std::vector<Glob>& globs, const std::string& path) {
  for (const auto& g : globs) {
    if (g.matches(path)) return true;
  }
  return false;
}

}  // namespace

namespace {
// Resolves `normal` (absolute, lexically normal, free of "..") through every symbolic link, also the
// dangling ones, whose targets may not exist yet.
std::optional<fs::path> resolve_links(const fs::path& normal, int depth) {
  // Bounds chains of links, so a loop of links fails instead of recursing forever.
  if (depth > 40) return std::nullopt;
  std::error_code ec;
  fs::path existing = normal;
  std::vector<fs::path> rest;
  // fs::exists follows links, so a dangling link counts as missing and lands in rest to be
  // examined below.
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path canon = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    fs::path next = canon / *it;
    if (fs::is_symlink(fs::symlink_status(next, ec))) {
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      // Example: with /data/link pointing to "new", a request for /data/link/x gives existing
      // /data. The relative target becomes /data/new, x is appended, and /data/new/x is resolved
      // again.
      if (target.is_relative()) target = canon / target;
      for (auto r = std::next(it); r != rest.rend(); ++r) target /= *r;
      return resolve_links(target.lexically_normal(), depth + 1);
    }
    canon = next;
  }
  return canon.lexically_normal();
}
}  // namespace

namespace {
// Refuses what no scope admits: a relative path or one with a ".." component.
Status plain_absolute(const fs::path& path) {
  for (const auto& part : path) {
    // Any ".." component refuses the path, even one that lexical normalization could remove.
    if (part == "..") return err(FsScope::forbidden_message(path));
  }
  if (!path.is_absolute()) return err(FsScope::forbidden_message(path));
  return {};
}
}  // namespace

Result<fs::path> canonical_for_scope(const fs::path& path) {
  if (auto s = plain_absolute(path); !s) return std::move(s).take_error();
  auto resolved = resolve_links(path.lexically_normal(), 0);
  if (!resolved) return err(FsScope::forbidden_message(path));
  return *resolved;
}

FsScope::FsScope(const Scope& scope, const BaseDirs& base_dirs) {
  compile(scope.allow, base_dirs, allow_);
  compile(scope.deny, base_dirs, deny_);
}

FsScope::BaseDirs FsScope::default_base_dirs() {
  return [](std::string_view v) -> std::optional<fs::path> {
    // Both variables map to the same folder. Variables not listed here resolve to nothing, so
    // their patterns are dropped.
    if (v == "APPDATA" || v == "APPLOCALDATA") return dirs::app_data_dir();
    if (v == "APPCONFIG") return dirs::app_config_dir();
    if (v == "APPCACHE") return dirs::app_cache_dir();
    if (v == "DOWNLOAD") return dirs::user_dir("DOWNLOAD");
    if (v == "HOME") return dirs::home();
    return std::nullopt;
  };
}

std::string FsScope::forbidden_message(const fs::path& path) {
  return "forbidden path: " + path.string();
}

Result<fs::path> FsScope::check(const fs::path& path) const {
  auto canon = canonical_for_scope(path);
  if (!canon) return canon;
  return admit(std::move(*canon), path);
}

Result<fs::path> FsScope::check_entry(const fs::path& path) const {
  if (auto s = plain_absolute(path); !s) return std::move(s).take_error();
  fs::path entry = path.lexically_normal();
  // Example: "/a/link/" loses its empty last component and becomes "/a/link"; then /a is made
  // canonical and "link" is appended unresolved.
  if (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
  if (!entry.has_relative_path()) return check(path);  // the root folder has no link to stop at
  auto folder = canonical_for_scope(entry.parent_path());
  if (!folder) return err(forbidden_message(path));
  return admit(*folder / entry.filename(), path);
}

Result<fs::path> FsScope::admit(fs::path canonical, const fs::path& asked) const {
  const std::string s = canonical.string();
  // Deny is checked first, so it overrides both the grant's allowances and the run-time ones. The
  // error names the path as asked, not the canonical one.
  if (any_match(deny_, s)) return err(forbidden_message(asked));
  if (any_match(allow_, s)) return canonical;
  std::lock_guard lock(mu_);
  if (any_match(runtime_allow_, s)) return canonical;
  return err(forbidden_message(asked));
}

void FsScope::allow_file(const fs::path& path) {
  auto canon = canonical_for_scope(path);
  if (!canon) return;
  std::lock_guard lock(mu_);
  // The escaped canonical path matches that exact file only.
  runtime_allow_.emplace_back(glob_escape(canon->string()), kPathGlob);
}

void FsScope::allow_directory(const fs::path& path) {
  auto canon = canonical_for_scope(path);
  if (!canon) return;
  std::string base = glob_escape(canon->string());
  std::lock_guard lock(mu_);
  runtime_allow_.emplace_back(base, kPathGlob);
  runtime_allow_.emplace_back(base == "/" ? "/**" : base + "/**", kPathGlob);
}

std::vector<std::string> FsScope::allow_patterns() const {
  // Returns only the compiled grant patterns; run-time allowances and deny patterns are left out.
  std::vector<std::string> out;
  for (const auto& g : allow_) out.push_back(g.pattern());
  return out;
}

}  // namespace tovik::permissions
