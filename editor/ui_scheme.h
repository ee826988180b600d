// The "norve-ui" URL scheme: the bundle URL of a UI folder, the MIME types
// of the files it serves, and the handler that answers the page's requests
// with files from the UI folder and nothing outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web_view_backend.h"

namespace norve {

inline constexpr const char* kUiScheme = "norve-ui";
// The error code of a request that is not served: the file does not exist
// or may not be read.
inline constexpr int kUiFileDoesNotExist = -1100;

// The MIME type of a file extension, compared in lower case;
// "application/octet-stream" for any other extension or none.
const char* uiMimeTypeForExtension(std::string_view extension);

// 64-bit FNV-1a over the folder path's bytes (from 0x14650fb0739d0383), so
// one folder keeps its page origin across runs and two folders never share
// one by accident.
uint64_t uiFolderHash(std::string_view folder);
// "norve-ui://bundle-<16 lower-case hex digits>/index.html".
std::string uiBundleUrl(std::string_view folder);

// The decoded path a request URL asks for: the path of the URL with query
// and fragment removed and percent escapes decoded; "/index.html" for an
// empty path or "/". False for a URL with a bad escape or a decoded NUL
// byte, which no file can have in its name.
bool uiRequestPath(std::string_view url, std::string& path);

// Answers one request: the file of `rootPath` the URL names, read whole, as
// its MIME type with the text encoding "utf-8". The file's real path (every
// symbolic link and ".." resolved) must lie inside the real root folder;
// anything outside it, a missing or unreadable file, a directory, or a root
// that is not a folder fails with kUiFileDoesNotExist. Never throws.
SchemeResponse serveUiRequest(const std::string& rootPath, std::string_view url);

}  // namespace norve
