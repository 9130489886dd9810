// Build step: turns the web application's directory and the window icon into the asset table blob
// and an assembly file that embeds it (.incbin), so the table never becomes a C++ array literal.
// Usage: tovik_assetgen <web-app-dir> <icon.png> <out.bin> <out.S> [brotli-quality]
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "generator.hpp"

namespace {
// Prints the message with an "assetgen:" prefix to stderr and returns 1, so callers can return it
// directly as the exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "assetgen: %s\n", message.c_str());
  return 1;
}

std::string asm_string(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Writes to path + ".tmp" and renames only after a good write, so an existing file at path is
// replaced only by complete output.
bool write_file(const std::string& path, const void* data, std::size_t size) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.good()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    return fail("usage: tovik_assetgen <web-app-dir> <icon.png> <out.bin> <out.S> [brotli-quality]");
  }
  tovik::assetgen::Options options;
  if (argc == 6) options.quality = std::stoi(argv[5]);
  // Clamps compression threads to 1–4; hardware_concurrency returns 0 when unknown, which yields
  // 1, and 16 cores yield 4.
  options.threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  auto files = tovik::assetgen::walk(argv[1]);
  if (!files) return fail(files.error());
  auto icon = tovik::assetgen::read_png(argv[2]);
  if (!icon) return fail(icon.error());
  if (icon->width != 32 || icon->height != 32) return fail("the window icon must be 32x32");
  auto blob = tovik::assetgen::build_blob(*files, *icon, options);
  if (!blob) return fail(blob.error());
  // The blob must exist before the assembly file, whose .incbin names argv[3] exactly as given.
  if (!write_file(argv[3], blob->data(), blob->size())) return fail(std::string("cannot write ") + argv[3]);
  // The two global labels bracket the blob's bytes, which start 64-byte aligned in an allocatable
  // section; the final section marks the stack non-executable.
  const std::string s =
      "  .section .rodata.tovik_assets,\"a\",@progbits\n"
      "  .balign 64\n"
      "  .globl tovik_asset_blob\n"
      "  .type tovik_asset_blob, @object\n"
      "tovik_asset_blob:\n"
      "  .incbin \"" + asm_string(argv[3]) + "\"\n"
      "  .globl tovik_asset_blob_end\n"
      "tovik_asset_blob_end:\n"
      "  .section .note.GNU-stack,\"\",@progbits\n";
  if (!write_file(argv[4], s.data(), s.size())) return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
