#pragma once
// The command authority: decides, before any handler runs, whether a page call may proceed.
// "plugin:<extension>|<command>" names a built-in command, admitted only by an applying grant entry
// (denials first); any other name is one of the program's own commands, which local content hands to
// the running mode's router and remote content may not call at all.
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions/catalog.hpp"
#include "context/permissions/grant.hpp"

namespace tovik::permissions {

// Where the calling page came from: the application's own built-in content, or a remote URL.
struct Origin {
  bool local = false;
  std::string url;
};

struct Decision {
  enum class Outcome {
    BuiltIn,     // go on to the extension `extension` with `command`
    OwnCommand,  // go on to the running mode's router
    NotAllowed,  // refuse with `message`
  };
  Outcome outcome = Outcome::NotAllowed;
  std::string extension;
  std::string command;
  std::vector<const GrantEntry*> entries;  // the applying entries of a built-in command
  std::string message;
};

class CommandAuthority {
 public:
  CommandAuthority(Catalog catalog, Grant grant);

  Decision decide(std::string_view name, std::string_view window_label, std::string_view webview_label,
                  const Origin& origin) const;

  const Catalog& catalog() const { return catalog_; }
  const Grant& grant() const { return grant_; }
  // The global scope of an extension, or nullptr.
  const Scope* global_scope(std::string_view extension) const;

  static std::string not_allowed_message(std::string_view name);

 private:
  Catalog catalog_;
  Grant grant_;
};

// The catalog and the main window's grant together, as the application context builds them.
CommandAuthority build_main_authority();

}  // namespace tovik::permissions
