#include "context/permissions/fs_scope.hpp"

#include "platform/core/dirs.hpp"

namespace tovik::permissions {
namespace fs = std::filesystem;
namespace {

constexpr GlobOptions kPathGlob{.literal_separator = true, .literal_leading_dot = true};

// Splits "$APPDATA/saved-state/**" into "APPDATA" and "/saved-state/**".
bool split_variable(const std::string& pattern, std::string& variable, std::string& tail) {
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

Result<fs::path> canonical_for_scope(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return err(FsScope::forbidden_message(path));
  }
  if (!path.is_absolute()) return err(FsScope::forbidden_message(path));
  fs::path normal = path.lexically_normal();
  // Walk up to the deepest ancestor that exists, resolve it, and append the rest unchanged.
  fs::path existing = normal;
  fs::path rest;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path canon = fs::canonical(existing, ec);
  if (ec) {
    // A dangling link: follow it as far as it goes rather than trusting its own name.
    canon = fs::weakly_canonical(existing, ec);
    if (ec) return err(FsScope::forbidden_message(path));
  }
  fs::path out = rest.empty() ? canon : canon / rest;
  return out.lexically_normal();
}

FsScope::FsScope(const Scope& scope, const BaseDirs& base_dirs) {
  compile(scope.allow, base_dirs, allow_);
  compile(scope.deny, base_dirs, deny_);
}

FsScope::BaseDirs FsScope::default_base_dirs() {
  return [](std::string_view v) -> std::optional<fs::path> {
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
  const std::string s = canon->string();
  if (any_match(deny_, s)) return err(forbidden_message(path));
  if (any_match(allow_, s)) return canon;
  std::lock_guard lock(mu_);
  if (any_match(runtime_allow_, s)) return canon;
  return err(forbidden_message(path));
}

void FsScope::allow_file(const fs::path& path) {
  auto canon = canonical_for_scope(path);
  if (!canon) return;
  std::lock_guard lock(mu_);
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
  std::vector<std::string> out;
  for (const auto& g : allow_) out.push_back(g.pattern());
  return out;
}

}  // namespace tovik::permissions
