#pragma once
// The permission catalog: for every family of built-in commands of the web-view layer and for each
// extension the program registers, a manifest naming the permissions that exist and what each one
// allows or denies. Built in memory once per run; read-only afterwards.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::permissions {

// A scope value; every one of the catalog is {"path": pattern}.
using ScopeValue = nlohmann::ordered_json;

enum class Platform { Linux, Windows };

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed;  // command names
  std::vector<std::string> denied;
  std::optional<std::vector<ScopeValue>> allow_scope;
  std::optional<std::vector<ScopeValue>> deny_scope;
  std::optional<std::vector<Platform>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // bare identifiers, or "manifest:identifier" across manifests
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Ordered by manifest name in ascending byte order.
using Catalog = std::map<std::string, Manifest>;

// The 17 manifests: `core`, the nine `core:*` modules and the seven extensions.
Catalog build_catalog();

// What a reference reaches once sets are followed: commands allowed and denied (in order of first
// appearance, without repeats) and the permissions visited, as "manifest:identifier".
struct Resolved {
  std::vector<std::string> allowed;  // full names, "plugin:<extension>|<command>"
  std::vector<std::string> denied;
  std::vector<std::string> permissions;
};
// `reference` is "manifest:identifier" ("core:app:default", "dialog:allow-save"); an unknown reference
// reaches nothing.
Resolved resolve(const Catalog& catalog, std::string_view reference);

// The extension a manifest's commands belong to: "core:window" → "window", "fs" → "fs".
std::string extension_of(std::string_view manifest);

}  // namespace tovik::permissions
