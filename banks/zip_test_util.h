// For the bank tests: zip archives laid out byte by byte, so an entry can
// carry any name and any file type (a link, a device) that a careful zip
// writer would never produce.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace banktest {

inline uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct ZipEntry {
  std::string name;
  std::string data;                   // a link's target for a link
  uint32_t mode = S_IFREG | 0644;     // unix type and permission bits
  bool utf8Name = false;              // the flag common zip tools set on non-ASCII names
};

inline ZipEntry file(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
inline ZipEntry folder(std::string name) { return {std::move(name), "", S_IFDIR | 0755}; }
inline ZipEntry utf8File(std::string name, std::string data) {
  ZipEntry e = file(std::move(name), std::move(data));
  e.utf8Name = true;
  return e;
}

// A zip archive of stored (uncompressed) entries, written as a unix zip tool
// would, so the reader takes each entry's type from its mode.
inline std::string zipArchive(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const ZipEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data);
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    const uint32_t flags = e.utf8Name ? 0x0800u : 0u;
    u32(out, 0x04034b50);
    u16(out, 10);           // version needed
    u16(out, flags);
    u16(out, 0);            // stored
    u16(out, 0);            // time
    u16(out, 0x21);         // date
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20u);  // made by unix
    u16(central, 10);
    u16(central, flags);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, e.mode << 16);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, centralOffset);
  u16(out, 0);
  return out;
}

}  // namespace banktest
