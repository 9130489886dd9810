/*
 * Decides whether a command call may run and what it names. decide checks the name against the
 * grant's denied and allowed tables through applying, which keeps the entries whose context fits
 * the caller's origin and whose webview or window label patterns match. global_scope reads the
 * grant's scopes by extension name.
 */
#include "context/permissions/authority.hpp"

namespace tovik::permissions {
namespace {

bool applies(const GrantEntry& e, std::string_view window_label, std::string_view webview_label,
             const Origin& origin) {
  // Local entries apply only to local origins. Remote entries need a non-local origin that matches
  // their URL pattern, and a remote entry without a URL pattern never applies.
  if (e.context == GrantEntry::Context::Local) {
    if (!origin.local) return false;
  } else {
    if (origin.local || !e.remote_url || !e.remote_url->matches(origin.url)) return false;
  }
  // One matching webview or window label pattern is enough; an entry that lists neither applies
  // nowhere.
  for (const auto& g : e.webview_labels) {
    if (g.matches(webview_label)) return true;
  }
  for (const auto& g : e.window_labels) {
    if (g.matches(window_label)) return true;
  }
  return false;
}

std::vector<const GrantEntry*> applying(const std::map<std::string, std::vector<GrantEntry>>& table,
                                        std::string_view name, std::string_view window_label,
                                        std::string_view webview_label, const Origin& origin) {
  std::vector<const GrantEntry*> out;
  auto it = table.find(std::string(name));
  if (it == table.end()) return out;
  for (const auto& e : it->second) {
    if (applies(e, window_label, webview_label, origin)) out.push_back(&e);
  }
  return out;
}

}  // namespace

CommandAuthority::CommandAuthority(Catalog catalog, Grant grant)
    : catalog_(std::move(catalog)), grant_(std::move(grant)) {}

std::string CommandAuthority::not_allowed_message(std::string_view name) {
  return std::string(name) + " not allowed";
}

Decision CommandAuthority::decide(std::string_view name, std::string_view window_label,
                                  std::string_view webview_label, const Origin& origin) const {
  Decision d;
  constexpr std::string_view kPrefix = "plugin:";
  const bool built_in = name.rfind(kPrefix, 0) == 0;
  // The application's own commands from a local origin skip both tables unless app_permissions is
  // set.
  if (!built_in && origin.local && !grant_.app_permissions) {
    d.outcome = Decision::Outcome::OwnCommand;
    return d;
  }
  // Every other case must pass the table: denials, then an applying allowance.
  if (!applying(grant_.denied, name, window_label, webview_label, origin).empty()) {
    d.message = not_allowed_message(name);
    return d;
  }
  d.entries = applying(grant_.allowed, name, window_label, webview_label, origin);
  if (d.entries.empty()) {
    d.message = not_allowed_message(name);
    return d;
  }
  if (!built_in) {
    d.outcome = Decision::Outcome::OwnCommand;
    return d;
  }
  // Built-in names split at the first '|': "plugin:fs|read" gives extension "fs" and command
  // "read". Without a bar the call is refused even though an allowance applied, and its entries
  // are dropped.
  std::string_view rest = name.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    d.entries.clear();
    d.message = not_allowed_message(name);
    return d;
  }
  d.outcome = Decision::Outcome::BuiltIn;
  d.extension = std::string(rest.substr(0, bar));
  d.command = std::string(rest.substr(bar + 1));
  return d;
}

const Scope* CommandAuthority::global_scope(std::string_view extension) const {
  auto it = grant_.global_scopes.find(std::string(extension));
  return it == grant_.global_scopes.end() ? nullptr : &it->second;
}

CommandAuthority build_main_authority() { return CommandAuthority(build_catalog(), build_main_grant()); }

}  // namespace tovik::permissions
