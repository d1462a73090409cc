/*
 * Checks how a request path becomes an embedded file and how that file is served. The fixture
 * compresses text with Brotli and registers it under its key; resolve_asset_key then picks a key,
 * and serve_asset returns the decompressed bytes with a content type. For a page served with a
 * policy it also builds the policy header, adding script hashes or a nonce.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vlm::shell {
namespace {

// Compressed bytes must outlive the table, which only views them.
class AssetFixture : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that; a failed compression therefore leaves only this
  // helper, not the calling test.
  void add(const std::string& key, const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written, which the
    // resize below relies on to cut off the unused tail.
    std::size_t size = out.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    // Each string has its own allocation so that its address stays put when the vector grows. A
    // short string can keep its bytes inside the object itself, so moving it would leave the
    // table's view dangling.
    storage_.push_back(std::make_unique<std::string>(std::move(out)));
    assets_.files.emplace(key, *storage_.back());
  }

  FrontEndAssets assets_;
  std::vector<std::unique_ptr<std::string>> storage_;
};

const std::string kPage = "<!doctype html><script type=module src=/assets/index-a1.js></script>";

TEST_F(AssetFixture, ResolvesPathsInTheDocumentedOrder) {
  add("/index.html", kPage);
  add("/about.html", "about");
  add("/docs/index.html", "docs");
  add("/assets/index-a1.js", "js");
  // The cases cover an exact file, then ".html" or "/index.html" added to the path, and last the
  // main page. A trailing slash and a query are dropped, and "%2D" is decoded to "-" before the
  // lookup. A missing script also gets the main page, not an error.
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-a1.js", "/assets/index-a1.js"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/games/42", "/index.html"},
      {"/assets/missing-zz.js", "/index.html"},
      {"/assets/index%2Da1.js", "/assets/index-a1.js"},
      {"/assets/index-a1.js?v=2", "/assets/index-a1.js"},
  };
  for (const auto& c : cases) {
    auto key = resolve_asset_key(assets_, c.request);
    ASSERT_TRUE(key) << c.request;
    EXPECT_EQ(*key, c.key) << c.request;
  }
}

// The fallback is what needs "/index.html": "/games" fails without it, while an exact match is
// still found.
TEST_F(AssetFixture, FailsOnlyWhenThePageItselfIsMissing) {
  add("/assets/index-a1.js", "js");
  auto key = resolve_asset_key(assets_, "/games");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(resolve_asset_key(assets_, "/assets/index-a1.js"));
}

TEST_F(AssetFixture, ServesPagesWithTheirHashesInThePolicy) {
  add("/index.html", kPage);
  add("/assets/index-a1.js", "console.log(1)");
  assets_.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  // Hashes are stored under the resolved key. The request for "/settings/model" falls back to
  // "/index.html" and so picks up this entry, placed after the hashes shared by all pages.
  assets_.page_hashes["/index.html"] = {"'sha256-PAGE='"};
  const ContentSecurityPolicy policy = {
      {"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
  ServeOptions options;
  // Only the address is kept, so the policy must outlive the options.
  options.policy = &policy;

  auto page = serve_asset(assets_, "/settings/model", options);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->bytes, kPage);
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->csp);
  EXPECT_EQ(*page->csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PAGE='; style-src 'self' "
            "'unsafe-inline'");

  auto script = serve_asset(assets_, "/assets/index-a1.js", options);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript");
  // The script is served under the same options, but the header belongs to pages only.
  EXPECT_FALSE(script->csp);
}

// The nonce in the header must equal the one in the markup or the browser blocks the element, so
// both placeholders and both directives must carry the same value. The fixed generator makes the
// exact text comparable.
TEST_F(AssetFixture, ReplacesNoncePlaceholdersWithOneFreshNonce) {
  add("/index.html", "<script nonce=\"__VLM_CSP_NONCE__\">a()</script><style nonce=\"__VLM_CSP_NONCE__\"></style>");
  const ContentSecurityPolicy policy = {{"script-src", "'self'"}, {"style-src", "'self'"}};
  ServeOptions options;
  options.policy = &policy;
  options.make_nonce = [] { return std::string("n0nce"); };
  auto page = serve_asset(assets_, "/", options);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<script nonce=\"n0nce\">a()</script><style nonce=\"n0nce\"></style>");
  EXPECT_EQ(*page->csp, "script-src 'self' 'nonce-n0nce'; style-src 'self' 'nonce-n0nce'");
}

// Default options hold no policy; the page is served all the same, with csp left empty.
TEST_F(AssetFixture, WithoutAPolicyNoHeaderIsSent) {
  add("/index.html", kPage);
  auto page = serve_asset(assets_, "/", ServeOptions{});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->csp);
}

TEST(ContentTypeFor, PicksTheTypeFromTheExtension) {
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(content_type_for("/favicon.png"), "image/png");
  EXPECT_EQ(content_type_for("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/unknown.bin"), "application/octet-stream");
}

TEST(BrotliDecompress, RefusesDamagedData) { EXPECT_FALSE(brotli_decompress("not brotli at all")); }

// A nonce only protects inline scripts while it cannot be known beforehand, so two calls in a row
// must differ.
TEST(RandomNonce, IsFreshEachTime) {
  const std::string a = random_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, random_nonce());
}

}  // namespace
}  // namespace vlm::shell
