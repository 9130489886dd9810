// Paths the page hands to the file-system commands, checked against the main window's scope (the
// saved-state and pack-store folders, the exports folder) over a small real tree whose folders
// hold a link out of the scope. The first byte chooses whether the input is a whole path or a tail
// under the tree. Whatever passes lies inside an allowed folder, by its canonical path.
#include <cstdlib>
#include <filesystem>

#include "context/permissions/authority.hpp"
#include "context/permissions/fs_scope.hpp"
#include "fuzz/support.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  std::vector<std::string> allowed;  // canonical folders the scope admits, with all below them
  permissions::FsScope scope;
};

Tree& tree() {
  static Tree* t = [] {
    char name[] = "/tmp/tovik-fuzz-scope-XXXXXX";
    const fs::path root = fs::canonical(::mkdtemp(name));
    std::atexit([] { std::error_code ec; fs::remove_all(tree().root, ec); });
    for (const char* d : {"data/saved-state/nested", "data/pack-store", "data/other", "downloads/Tovik"})
      fs::create_directories(root / d);
    fs::create_directory_symlink("/etc", root / "data/saved-state/out");
    fs::create_directory_symlink("../../other", root / "data/pack-store/sideways");
    fs::create_symlink("missing/target", root / "downloads/Tovik/dangling");
    const auto authority = permissions::build_main_authority();
    const permissions::Scope* fs_scope = authority.global_scope("fs");
    if (fs_scope == nullptr) std::abort();
    auto* made = new Tree{root,
                          {(root / "data/saved-state").string(), (root / "data/pack-store").string(),
                           (root / "downloads/Tovik").string()},
                          permissions::FsScope(*fs_scope, [root](std::string_view variable) -> std::optional<fs::path> {
                            if (variable == "APPDATA") return root / "data";
                            if (variable == "DOWNLOAD") return root / "downloads";
                            return std::nullopt;
                          })};
    return made;
  }();
  return *t;
}

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = tree();
  const std::string text(fuzz::as_text(data + 1, size - 1));
  if (text.find('\0') != std::string::npos) return 0;  // the bridge's JSON strings cannot reach a path with one
  const fs::path path = (data[0] & 1) ? t.root / text : fs::path(text);
  auto checked = t.scope.check(path);
  if (!checked) return 0;
  const std::string result = checked->string();
  FUZZ_CHECK(checked->is_absolute());
  bool within = false;
  for (const auto& folder : t.allowed) within = within || inside(result, folder);
  FUZZ_CHECK(within);
  for (const auto& part : *checked) FUZZ_CHECK(part != ".." && part != ".");
  // Nothing on the way is a link out: the result is its own canonical form as far as it exists.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*checked, ec);
  FUZZ_CHECK(ec || real == *checked);
  return 0;
}
