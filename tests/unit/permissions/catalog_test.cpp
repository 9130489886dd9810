/*
 * Checks the built-in permission catalog, which maps each manifest name to its permissions, its
 * sets and a default set, against fixed counts and spot checks. It also checks `resolve`, which
 * expands a reference such as "fs:default" into permission identifiers plus allowed and denied
 * command names. The last test ties the main grant to `main_grant_references`: resolving every
 * reference and collecting the allowed commands must give exactly the grant's command names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/permissions/catalog.hpp"
#include "context/permissions/grant.hpp"

using namespace tovik::permissions;

namespace {
const Catalog& catalog() {
  static const Catalog c = build_catalog();
  return c;
}
// `at` throws std::out_of_range for an unknown manifest or identifier, so a misspelt name fails
// the test with an exception.
const Permission& perm(const std::string& manifest, const std::string& id) {
  return catalog().at(manifest).permissions.at(id);
}
}  // namespace

TEST(Catalog, ManifestsInKeyOrderWithTheirCounts) {
  std::vector<std::string> names;
  std::size_t permissions = 0, sets = 0, scope_values = 0;
  // Iteration order is the container's key order, which the expected name list below must match.
  for (const auto& [name, m] : catalog()) {
    names.push_back(name);
    permissions += m.permissions.size();
    sets += m.sets.size();
    ASSERT_TRUE(m.default_set.has_value()) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_FALSE(m.global_scope_schema.has_value());
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description.has_value());
      // Points at both optional scope lists so that one loop checks each, skipping an empty
      // optional.
      for (const auto* scope : {&p.allow_scope, &p.deny_scope}) {
        if (!*scope) continue;
        for (const auto& v : **scope) {
          // Every scope value is an object with the single key "path".
          EXPECT_EQ(v.size(), 1u);
          EXPECT_TRUE(v.contains("path"));
          ++scope_values;
        }
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window",
                                             "deep-link", "dialog", "fs", "notification", "process", "updater",
                                             "window-state"}));
  EXPECT_EQ(permissions, 532u);
  EXPECT_EQ(sets, 153u);
  EXPECT_EQ(catalog().at("fs").permissions.size(), 138u);
  EXPECT_EQ(scope_values, 155u);
  EXPECT_EQ(catalog().at("core:window").permissions.size(), 156u);
}

TEST(Catalog, IdentifierRuleAndExceptions) {
  // The usual rule maps an identifier like "allow-set-x" to the command "set_x".
  EXPECT_EQ(perm("core:tray", "allow-set-show-menu-on-left-click").allowed,
            std::vector<std::string>{"set_show_menu_on_left_click"});
  EXPECT_EQ(perm("core:resources", "deny-close").denied, std::vector<std::string>{"close"});
  // An exception to that rule: "allow-ask" grants the "message" command.
  EXPECT_EQ(perm("dialog", "allow-ask").allowed, std::vector<std::string>{"message"});
  // "allow-write-file" grants three commands in this order.
  EXPECT_EQ(perm("fs", "allow-write-file").allowed, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(perm("fs", "deny-write-file").denied, std::vector<std::string>{"write_file"});
  EXPECT_EQ(perm("fs", "allow-read-text-file-lines").allowed.size(), 2u);
  auto has = [](const Permission& p, const char* c) {
    return std::find(p.allowed.begin(), p.allowed.end(), c) != p.allowed.end();
  };
  EXPECT_FALSE(has(perm("fs", "read-all"), "size"));
  EXPECT_TRUE(has(perm("fs", "read-meta"), "size"));
  EXPECT_FALSE(has(perm("fs", "write-files"), "mkdir"));
  EXPECT_TRUE(has(perm("fs", "write-all"), "mkdir"));
  EXPECT_EQ(perm("fs", "scope-app-index").allow_scope->size(), 5u);
  EXPECT_EQ(perm("fs", "scope-app").allow_scope->size(), 10u);
  // The second allow-scope entry of scope-app-recursive.
  EXPECT_EQ((*perm("fs", "scope-app-recursive").allow_scope)[1]["path"], "$APPCONFIG/**");
  EXPECT_EQ(catalog().at("fs").sets.at("allow-app-meta").members,
            (std::vector<std::string>{"read-meta", "scope-app-index"}));
  EXPECT_EQ(catalog().at("fs").sets.at("allow-app-meta-recursive").members,
            (std::vector<std::string>{"read-meta", "scope-app-recursive"}));
  EXPECT_FALSE(perm("fs", "scope").allow_scope.has_value());
  EXPECT_EQ(perm("fs", "scope-home").allow_scope->size(), 2u);
  const auto& linux_data = perm("fs", "deny-webview-data-linux");
  EXPECT_EQ(linux_data.deny_scope->size(), 9u);
  EXPECT_EQ(*linux_data.platforms, std::vector<Platform>{Platform::Linux});
  std::size_t with_platforms = 0;
  for (const auto& [name, m] : catalog()) {
    for (const auto& [id, p] : m.permissions) with_platforms += p.platforms.has_value();
  }
  // Across the whole catalog, only two permissions are limited to particular platforms.
  EXPECT_EQ(with_platforms, 2u);
}

TEST(Catalog, DefaultSetsResolve) {
  auto core = resolve(catalog(), "core:default");
  EXPECT_EQ(core.allowed.size(), 92u);
  EXPECT_TRUE(core.denied.empty());
  auto fs_default = resolve(catalog(), "fs:default");
  // The identifiers come out in this order, qualified by manifest name.
  EXPECT_EQ(fs_default.permissions,
            (std::vector<std::string>{"fs:allow-mkdir", "fs:scope-app-index", "fs:allow-read-dir", "fs:allow-read-file",
                                      "fs:allow-read-text-file", "fs:allow-read-text-file-lines",
                                      "fs:allow-read-text-file-lines-next", "fs:allow-exists",
                                      "fs:scope-app-recursive", "fs:deny-webview-data-linux",
                                      "fs:deny-webview-data-windows"}));
  auto dialog = resolve(catalog(), "dialog:default");
  EXPECT_EQ(dialog.allowed, (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|save",
                                                      "plugin:dialog|open"}));
}

// The built-in grant equals what its permission references reach through the catalog.
TEST(Catalog, GrantIsTheResolvedReferences) {
  std::set<std::string> resolved;
  for (const auto& ref : main_grant_references()) {
    auto r = resolve(catalog(), ref);
    // Each reference must reach at least one permission and must deny nothing.
    EXPECT_FALSE(r.permissions.empty()) << ref;
    EXPECT_TRUE(r.denied.empty()) << ref;
    resolved.insert(r.allowed.begin(), r.allowed.end());
  }
  std::set<std::string> granted;
  for (const auto& [name, entries] : build_main_grant().allowed) {
    // Each granted command carries exactly one grant entry.
    EXPECT_EQ(entries.size(), 1u);
    granted.insert(name);
  }
  EXPECT_EQ(granted.size(), 125u);
  EXPECT_EQ(resolved, granted);
}
