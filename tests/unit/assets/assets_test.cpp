// The built-in asset table: generator and reader together, over dist/ and over synthetic tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "context/assets.hpp"
#include "fixtures/memory_assets.hpp"
#include "generator.hpp"
#include "platform/core/process.hpp"

namespace tovik {
namespace {

using context::Assets;
using test_support::bytes;
using Table = test_support::MemoryAssets;

std::vector<assetgen::InputFile> dist_files() {
  // Walks TOVIK_SOURCE_DIR/dist into the list the built-in table must match; a failed walk records
  // a test failure and yields an empty list, which callers then stop on through their own
  // emptiness checks.
  auto files = assetgen::walk(std::filesystem::path(TOVIK_SOURCE_DIR) / "dist");
  EXPECT_TRUE(files.ok());
  return files.ok() ? *files : std::vector<assetgen::InputFile>{};
}

// Key bytes 0..15 are copied into k0 and k1 in host byte order, the empty message is hashed with 2
// compression and 4 finalization rounds, and the 128-bit result is laid out lo then hi before
// being compared byte for byte.
TEST(SipHash, ReferenceVectorOf128BitSipHash24) {
  std::uint64_t k0, k1;
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  const auto h = asset_format::siphash128(k0, k1, "", 0, 2, 4);
  std::uint8_t out[16];
  std::memcpy(out, &h.lo, 8);
  std::memcpy(out + 8, &h.hi, 8);
  const std::uint8_t expected[16] = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                     0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
  EXPECT_EQ(0, std::memcmp(out, expected, 16));
}

TEST(BuiltinAssets, RoundTripEveryFileOfDist) {
  auto assets = Assets::builtin();
  ASSERT_TRUE(assets.ok()) << assets.error();
  const auto files = dist_files();
  ASSERT_FALSE(files.empty());
  // Equal counts, together with every dist key being found below, mean the table holds no entry
  // beyond the files of dist.
  EXPECT_EQ(assets->size(), files.size());
  std::set<std::string> keys;
  // Entries are collected separately from get() so that a key reachable by lookup but missing from
  // iteration still fails.
  for (const auto e : assets->entries()) keys.emplace(e.key);
  for (const auto& f : files) {
    SCOPED_TRACE(f.key);
    EXPECT_TRUE(keys.count(f.key));
    auto got = assets->get(f.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, f.content);
  }
  // Keys are compared byte for byte, case included.
  EXPECT_FALSE(assets->get("/INDEX.html").has_value());
  // get() takes keys exactly as stored, so a missing leading slash is absent here even though
  // resolve() adds it (see the last serving case).
  EXPECT_FALSE(assets->get("index.html").has_value());
  EXPECT_TRUE(assets->contains("/.well-known/security.txt"));
  // A non-ASCII key is stored and looked up as its raw UTF-8 bytes; the percent-encoded form only
  // works through resolve().
  EXPECT_TRUE(assets->contains("/info/guía-rápida.html"));
}

TEST(BuiltinAssets, EntriesAreStockBrotliStreams) {
  auto assets = Assets::builtin();
  ASSERT_TRUE(assets.ok());
  std::map<std::string, std::vector<std::uint8_t>> originals;
  for (auto& f : dist_files()) originals[f.key] = f.content;
  for (const auto e : assets->entries()) {
    SCOPED_TRACE(e.key);
    process::Options o;
    // Feeds each compressed entry to the external brotli tool on stdin (needs brotli on PATH, 30 s
    // limit), so the stored streams must decode without any custom framing.
    o.argv = {"brotli", "-d", "-c"};
    o.in = o.out = o.err = process::Stdio::Pipe;
    auto r = process::run(o, std::chrono::seconds(30),
                          std::string_view(reinterpret_cast<const char*>(e.compressed.data()), e.compressed.size()));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->status.success()) << r->err;
    // operator[] inserts an empty vector for a key dist lacks, so an unknown entry shows up as a
    // content mismatch rather than a crash.
    EXPECT_EQ(bytes(r->out), originals[std::string(e.key)]);
  }
}

TEST(BuiltinAssets, ScriptHashesInWalkOrder) {
  auto assets = Assets::builtin();
  ASSERT_TRUE(assets.ok());
  std::vector<std::string> expected;
  for (const auto& f : dist_files()) {
    // Only .js and .mjs files count, in the order dist_files() returned them, which is the order
    // the table's hashes must keep.
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) expected.push_back(assetgen::script_hash(f.content));
  }
  std::vector<std::string> got;
  for (const auto& h : assets->script_hashes("/index.html")) {
    EXPECT_EQ(h.kind, "script");
    // 53 characters: the 8 of 'sha256- plus 44 base64 characters for a 32-byte digest plus the
    // closing quote.
    EXPECT_EQ(h.value.size(), 53u);
    got.emplace_back(h.value);
  }
  EXPECT_EQ(got, expected);
  // The page argument does not change the list: any page gets the same hashes.
  EXPECT_EQ(assets->script_hashes("/any/page.html").size(), got.size());  // no per-page hashes
  // The empty script, and the byte-identical .js/.mjs pair giving two equal entries.
  EXPECT_EQ(std::count(got.begin(), got.end(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"), 1);
  const auto shared = assetgen::script_hash(*assets->get("/_app/shared.js"));
  // shared.js and its .mjs twin have the same bytes, so the same hash appears once per file, twice
  // in all, with no de-duplication.
  EXPECT_EQ(std::count(got.begin(), got.end(), shared), 2);
  // Source maps, .cjs and JSON must not contribute a hash, checked by making sure their own hashes
  // do not appear in the list.
  for (const char* not_hashed : {"/_app/app.js.map", "/_app/legacy.cjs", "/catalog/tools/index.json"}) {
    const auto h = assetgen::script_hash(*assets->get(not_hashed));
    EXPECT_EQ(std::count(got.begin(), got.end(), h), 0) << not_hashed;
  }
}

TEST(BuiltinAssets, WindowIconKeepsStraightAlpha) {
  auto assets = Assets::builtin();
  ASSERT_TRUE(assets.ok());
  EXPECT_EQ(assets->icon_width(), 32u);
  EXPECT_EQ(assets->icon_height(), 32u);
  const auto px = assets->icon_rgba();
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  ASSERT_EQ(px.size(), 4096u);
  // The top-left pixel of icons/32x32.png is half-transparent orange; premultiplied it would read
  // (128, 51, 0, 128).
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 4), (std::vector<std::uint8_t>{255, 102, 0, 128}));
}

TEST(BuiltinAssets, ServingLookup) {
  auto assets = Assets::builtin();
  ASSERT_TRUE(assets.ok());
  // Empty and "/" give /index.html; an extensionless path, with or without a trailing slash, gets
  // .html appended when that key exists; anything unknown falls back to /index.html; percent
  // escapes decode with either hex case, including %5F to "_"; a decoded byte that is not valid
  // UTF-8 (%FF) falls back; a missing leading slash is added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/info/create/sequence-editor", "/info/create/sequence-editor.html"},
      {"/info/create/sequence-editor/", "/info/create/sequence-editor.html"},
      {"/tools/qr-code/", "/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/tools/qr-code/tool.mjs", "/tools/qr-code/tool.mjs"},
      {"/info/gu%C3%ADa-r%C3%A1pida.html", "/info/guía-rápida.html"},
      {"/info/gu%c3%ada-r%c3%a1pida", "/info/guía-rápida.html"},
      {"/%5Fapp/app.js", "/_app/app.js"},
      {"/info/%FF.html", "/index.html"},
      {"catalog/tools/index.json", "/catalog/tools/index.json"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(assets->resolve(request), key) << request;
}

TEST(SyntheticTable, EveryKeyFoundAndNoOtherKey) {
  std::vector<assetgen::InputFile> files;
  for (int i = 0; i < 5778; ++i) {
    // Unique names spread over 37 directories: for i = 38 the key is "/dir1/file-38.js", while
    // every multiple of 3 gets ".png".
    const std::string key = "/dir" + std::to_string(i % 37) + "/file-" + std::to_string(i) + (i % 3 ? ".js" : ".png");
    files.push_back({key, bytes("content " + std::to_string(i))});
  }
  Table t(files);
  ASSERT_TRUE(t.assets);
  std::uint64_t pairs = 0;
  // Reads pair_count straight from the blob at its header offset, in host byte order, pinning the
  // table layout the generator chose for 5778 keys.
  std::memcpy(&pairs, t.blob.data() + offsetof(asset_format::Header, pair_count), 8);
  EXPECT_EQ(pairs, 1156u);
  std::set<std::string> keys;
  for (const auto& f : files) {
    keys.insert(f.key);
    ASSERT_EQ(t.assets->get(f.key), f.content) << f.key;
  }
  std::size_t slot_order_matches = 0;
  // Entries come out in slot order; the sum reaches the file count only if iteration yields as
  // many known keys as there were files.
  for (const auto e : t.assets->entries()) slot_order_matches += keys.count(std::string(e.key));
  EXPECT_EQ(slot_order_matches, files.size());
  std::mt19937_64 rng(7);
  int tried = 0;
  while (tried < 10000) {
    // Probes reach directories 37–39 and file numbers 5778–7999 that were never generated, and
    // ".PNG" differs in case from the stored ".png"; probes that happen to be real keys are
    // skipped without counting toward the 10000.
    std::string probe = "/dir" + std::to_string(rng() % 40) + "/file-" + std::to_string(rng() % 8000);
    probe += (rng() % 2) ? ".js" : ".PNG";
    if (keys.count(probe)) continue;
    ++tried;
    ASSERT_FALSE(t.assets->contains(probe)) << probe;
  }
}

TEST(SyntheticTable, EmptyTable) {
  Table t(std::vector<assetgen::InputFile>{});
  ASSERT_TRUE(t.assets);
  EXPECT_EQ(t.assets->size(), 0u);
  EXPECT_FALSE(t.assets->get("/index.html").has_value());
  // An empty table iterates nothing: begin equals end.
  EXPECT_EQ(t.assets->entries().begin(), t.assets->entries().end());
  EXPECT_TRUE(t.assets->script_hashes("/index.html").empty());
  // With no /index.html to fall back to, resolve() gives no key at all, not even for "/".
  EXPECT_FALSE(t.assets->resolve("/").has_value());
  EXPECT_EQ(t.assets->icon_rgba().size(), 0u);
}

TEST(SyntheticTable, DamagedDataIsAbsentAndDamagedTablesAreRefused) {
  Table t({{"/a.txt", bytes(std::string(1000, 'a'))}, {"/b.txt", bytes("bee")}});
  ASSERT_TRUE(t.assets);
  ASSERT_TRUE(t.assets->get("/a.txt"));
  // Truncate /a.txt's stream by damaging its last bytes.
  for (const auto e : t.assets->entries()) {
    if (e.key == "/a.txt") {
      // XORs every byte of /a.txt's stream with 0x5a through the span; the change reaches the
      // bytes get() decodes, while /b.txt's stream stays untouched.
      auto* p = const_cast<std::uint8_t*>(e.compressed.data());
      for (std::size_t i = 0; i < e.compressed.size(); ++i) p[i] ^= 0x5a;
    }
  }
  // A stream that no longer decodes reads as absent instead of failing the whole table.
  EXPECT_FALSE(t.assets->get("/a.txt").has_value());
  EXPECT_EQ(t.assets->get("/b.txt"), bytes("bee"));

  std::vector<std::uint8_t> bad = t.blob;
  // Whole-blob damage is caught at load: a changed first byte, a blob one byte short, or no bytes
  // at all each make from_blob fail.
  bad[0] = 'X';
  EXPECT_FALSE(Assets::from_blob(bad).ok());
  std::vector<std::uint8_t> truncated(t.blob.begin(), t.blob.end() - 1);
  EXPECT_FALSE(Assets::from_blob(truncated).ok());
  EXPECT_FALSE(Assets::from_blob({}).ok());
}

TEST(Generator, DuplicateKeysAreRefused) {
  assetgen::Options o;
  // Two inputs with the same key "/a" make build_blob fail rather than keep one of them.
  auto b = assetgen::build_blob({{"/a", bytes("1")}, {"/a", bytes("2")}}, std::nullopt, o);
  EXPECT_FALSE(b.ok());
}

}  // namespace
}  // namespace tovik
