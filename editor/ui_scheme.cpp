/*
 * Turns a page's request URL into the bytes of one file under a UI folder, and builds the URL such
 * a page starts from. serveUiRequest drives the rest: uiRequestPath decodes the URL, root and
 * joined path are resolved on disk, insideFolder compares the two results, and only then is the
 * file opened and given a MIME type. Each refusal returns the same notServed answer, so a caller
 * cannot tell a missing file from one outside the folder. Calls share only constant data.
 */
#include "ui_scheme.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace norve {

namespace {

struct MimeEntry {
  const char* extension;
  const char* type;
};

// Sorted by extension.
constexpr MimeEntry kMimeTypes[] = {
    {"css", "text/css"},         {"gif", "image/gif"},         {"htm", "text/html"},
    {"html", "text/html"},       {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},       {"js", "text/javascript"},    {"json", "application/json"},
    {"map", "application/json"}, {"mjs", "text/javascript"},   {"png", "image/png"},
    {"svg", "image/svg+xml"},    {"ttf", "font/ttf"},          {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"woff", "font/woff"},       {"woff2", "font/woff2"},
};

constexpr const char* kOctetStream = "application/octet-stream";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The real path of an existing file or folder; empty when there is none.
std::string realPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both paths must already be resolved and root must not be empty. The character after the prefix
// decides: with root "/tmp/ui", "/tmp/ui/a.js" has '/' at index 7 and passes, while
// "/tmp/ui-other/a.js" has '-' there and fails. The root itself fails too.
bool insideFolder(const std::string& file, const std::string& root) {
  if (file.size() <= root.size() || file.compare(0, root.size(), root) != 0) return false;
  // The root "/" already ends in the separator.
  return root.back() == '/' || file[root.size()] == '/';
}

std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose only dot comes first has no extension: ".css" gives an empty one, "app.min.js"
  // gives "js".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

SchemeResponse notServed() {
  SchemeResponse r;
  r.errorCode = kUiFileDoesNotExist;
  return r;
}

}  // namespace

const char* uiMimeTypeForExtension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const MimeEntry& e : kMimeTypes)
    if (lower == e.extension) return e.type;
  return kOctetStream;
}

uint64_t uiFolderHash(std::string_view folder) {
  uint64_t h = 0x14650fb0739d0383ULL;
  for (char c : folder) {
    // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed and flip
    // the upper 56 bits of the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string uiBundleUrl(std::string_view folder) {
  char url[64];
  std::snprintf(url, sizeof url, "norve-ui://bundle-%016llx/index.html",
                static_cast<unsigned long long>(uiFolderHash(folder)));
  return url;
}

bool uiRequestPath(std::string_view url, std::string& path) {
  path.clear();
  // The cut comes before the decoding, so an escaped "%3F" stays part of the file name, and before
  // the search for "://", so one inside a query is not taken for the scheme's.
  const size_t end = url.find_first_of("?#");
  std::string_view rest = url.substr(0, end);
  const size_t authority = rest.find("://");
  if (authority != std::string_view::npos) {
    rest.remove_prefix(authority + 3);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return false;
      const int hi = hexDigit(rest[i + 1]);
      const int lo = hexDigit(rest[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the '/' character.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    decoded.push_back(c);
  }
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  // serveUiRequest appends the path straight to the root, so "app.js" without its slash would turn
  // "/tmp/ui" into "/tmp/uiapp.js".
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  path = std::move(decoded);
  return true;
}

SchemeResponse serveUiRequest(const std::string& rootPath, std::string_view url) {
  try {
    std::string path;
    if (rootPath.empty() || !uiRequestPath(url, path)) return notServed();
    // The root is resolved like the file; otherwise a root reached through a link would never be a
    // prefix of its own files.
    const std::string root = realPathOf(rootPath);
    if (root.empty() || !isDirectory(root)) return notServed();
    // Containment is decided on the file's real path, so neither "..",
    // encoded or not, nor a symbolic link can lead out of the folder.
    const std::string file = realPathOf(root + path);
    if (file.empty() || !insideFolder(file, root) || !isRegularFile(file)) return notServed();

    std::ifstream in(file, std::ios::binary);
    if (!in) return notServed();
    SchemeResponse r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return notServed();
    // The type follows the requested name, not the link's target.
    r.mimeType = uiMimeTypeForExtension(extensionOf(path));
    r.textEncoding = "utf-8";
    return r;
  } catch (...) {
    return notServed();
  }
}

}  // namespace norve
