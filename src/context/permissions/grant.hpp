#pragma once
// The main window's grant: which built-in commands a page may call, from which windows and origins,
// and the file-system extension's global scope. Fixed at start; never changed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/permissions/catalog.hpp"
#include "context/permissions/glob.hpp"

namespace tovik::permissions {

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct GrantEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::optional<Glob> remote_url;  // only for Context::Remote
  std::vector<Glob> window_labels;
  std::vector<Glob> webview_labels;
  std::optional<std::uint64_t> scope_id;
};

struct Grant {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // full command name → entries
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // extension name → scope
  bool app_permissions = false;
};

// The 125 built-in commands granted to windows labelled `main` showing local content, and the
// file-system scope of the page's three folders.
Grant build_main_grant();

// The permission references whose union is the main window's grant, for checking the table
// against the catalog.
std::vector<std::string> main_grant_references();

}  // namespace tovik::permissions
