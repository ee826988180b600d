// The "norve-ui" scheme: bundle URLs, MIME types and what the handler serves
// from a UI folder laid out on disk, with the ways out of it that a page (or
// anything that can make it load a URL) might try.
#include "ui_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace norve {
namespace {

namespace fs = std::filesystem;

TEST(UiScheme, MimeTypesGoByTheLowerCaseExtension) {
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {"css", "text/css"},          {"gif", "image/gif"},         {"htm", "text/html"},
      {"html", "text/html"},        {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"js", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"},  {"mjs", "text/javascript"},   {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"JS", "text/javascript"},    {"Html", "text/html"},        {"WOFF2", "font/woff2"},
      {"", "application/octet-stream"}, {"exe", "application/octet-stream"},
      {"jsx", "application/octet-stream"}, {"j", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(uiMimeTypeForExtension(c.extension), c.type) << c.extension;
}

TEST(UiScheme, TheBundleUrlIsAStableHashOfTheFolder) {
  // FNV-1a from the offset basis the page origin has always used.
  EXPECT_EQ(uiFolderHash(""), 0x14650fb0739d0383ULL);
  EXPECT_EQ(uiBundleUrl("/tmp/ui"), "norve-ui://bundle-d7298097b0fe54b8/index.html");
  EXPECT_EQ(uiBundleUrl("/tmp/ui"), uiBundleUrl(std::string("/tmp/") + "ui"));
  EXPECT_NE(uiBundleUrl("/tmp/ui"), uiBundleUrl("/tmp/ui2"));
  // Bytes above 0x7f count as unsigned.
  EXPECT_NE(uiFolderHash("\xc3\xa9"), uiFolderHash("\x43\x29"));
  for (const char* folder : {"", "/", "/Library/Audio/Plug-Ins/VST3/Plimb.vst3/Contents/Resources/ui"}) {
    const std::string url = uiBundleUrl(folder);
    const std::string head = "norve-ui://bundle-";
    const std::string tail = "/index.html";
    ASSERT_EQ(url.size(), head.size() + 16 + tail.size()) << url;
    EXPECT_EQ(url.substr(0, head.size()), head);
    EXPECT_EQ(url.substr(head.size() + 16), tail);
    for (char c : url.substr(head.size(), 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << url;
  }
}

TEST(UiScheme, RequestPathsAreDecodedWithoutQueryOrFragment) {
  const struct {
    const char* url;
    bool ok;
    const char* path;
  } cases[] = {
      {"norve-ui://bundle-0/", true, "/index.html"},
      {"norve-ui://bundle-0", true, "/index.html"},
      {"norve-ui://bundle-0?x=1", true, "/index.html"},
      {"norve-ui://bundle-0/app.js?v=2#top", true, "/app.js"},
      {"norve-ui://bundle-0/a%20b/c%2Fd", true, "/a b/c/d"},
      {"norve-ui://bundle-0/%2e%2e/x", true, "/../x"},
      {"norve-ui://bundle-0/index.html%00.png", false, ""},
      {"norve-ui://bundle-0/bad%zz", false, ""},
      {"norve-ui://bundle-0/cut%4", false, ""},
      {"norve-ui://bundle-0/cut%", false, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(uiRequestPath(c.url, path), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.url;
    }
  }
}

// A UI folder beside a sibling whose name starts with its own, a secret one
// level up, and links that point inside and outside the folder.
class UiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("plimb-ui-scheme-" + std::to_string(::getpid()));
    fs::remove_all(base);
    ui = base / "ui";
    fs::create_directories(ui / "sub");
    fs::create_directories(base / "ui-other");
    write(ui / "index.html", "<!doctype html><title>page</title>");
    write(ui / "App.JS", "console.log(1);");
    write(ui / "sub" / "style.css", "body{}");
    write(ui / "blob", "\x01\x02");
    write(base / "secret.txt", "outside");
    write(base / "ui-other" / "secret.txt", "sibling");
    fs::create_symlink("../secret.txt", ui / "leak.txt");
    fs::create_symlink("..", ui / "up");
    fs::create_symlink("sub/style.css", ui / "alias.css");
  }
  void TearDown() override { fs::remove_all(base); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  SchemeResponse get(const std::string& path) const {
    return serveUiRequest(ui.string(), "norve-ui://bundle-0123456789abcdef" + path);
  }

  fs::path base;
  fs::path ui;
};

TEST_F(UiFolder, ServesFilesOfTheFolderWithTheirTypes) {
  const struct {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"", "text/html", "<!doctype html><title>page</title>"},
      {"/", "text/html", "<!doctype html><title>page</title>"},
      {"/index.html?reload=1#x", "text/html", "<!doctype html><title>page</title>"},
      {"/App.JS", "text/javascript", "console.log(1);"},
      {"/sub/style.css", "text/css", "body{}"},
      {"/%73ub/style.css", "text/css", "body{}"},
      {"/sub/../index.html", "text/html", "<!doctype html><title>page</title>"},
      {"/alias.css", "text/css", "body{}"},
      {"/blob", "application/octet-stream", "\x01\x02"},
  };
  for (const auto& c : cases) {
    const SchemeResponse r = get(c.path);
    ASSERT_TRUE(r.served()) << c.path;
    EXPECT_EQ(r.mimeType, c.type) << c.path;
    EXPECT_EQ(r.textEncoding, "utf-8") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(UiFolder, NothingOutsideTheFolderIsServed) {
  for (const char* path : {
           "/../secret.txt",             // plain climb
           "/sub/../../secret.txt",      // climb from below
           "/..%2fsecret.txt",           // encoded separator
           "/%2e%2e/secret.txt",         // encoded dots
           "/%2E%2E%2Fsecret.txt",       // all of it encoded
           "/../ui-other/secret.txt",    // sibling sharing the folder's name as a prefix
           "/leak.txt",                  // a link to a file outside
           "/up/secret.txt",             // a link to the folder above
           "/index.html%00.png",         // a NUL cutting the name short
           "/missing.html",              // no such file
           "/sub",                       // a folder
           "/sub/",                      // a folder, with its slash
           "/bad%zz",                    // a broken escape
       }) {
    const SchemeResponse r = get(path);
    EXPECT_FALSE(r.served()) << path;
    EXPECT_EQ(r.errorCode, kUiFileDoesNotExist) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

TEST_F(UiFolder, AFolderThatIsNotThereServesNothing) {
  EXPECT_FALSE(serveUiRequest("", "norve-ui://bundle-0/index.html").served());
  EXPECT_FALSE(serveUiRequest((base / "gone").string(), "norve-ui://bundle-0/index.html").served());
  EXPECT_FALSE(serveUiRequest((ui / "index.html").string(), "norve-ui://bundle-0/").served());
  // The root is resolved too: a link to the folder serves the folder.
  fs::create_symlink(ui, base / "ui-link");
  EXPECT_TRUE(serveUiRequest((base / "ui-link").string(), "norve-ui://bundle-0/").served());
  EXPECT_FALSE(serveUiRequest((base / "ui-link").string(), "norve-ui://bundle-0/../secret.txt").served());
}

}  // namespace
}  // namespace norve
