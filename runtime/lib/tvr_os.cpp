/*
 * Asks the C library and the environment about the host and hands back runtime strings, numbers or
 * a heap snapshot. Failed password-entry and uname lookups trap, while total memory falls back to
 * 0 and an unreadable interface list to an empty snapshot. For interfaces, qualifying addresses
 * are copied from the platform's linked list into a flat array, a later pass fills in hardware
 * addresses, and the indexed accessors then read that array until it is freed. The
 * automatic-selection timeout is a process-wide setting whose setter validates before storing.
 */
#include "tvr_os.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/if_packet.h>
#else
#include <net/if_dl.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tvr_alloc.h"
#include "tvr_buffer.h"
#include "tvr_error.h"
#include "tvr_trap.h"

extern "C" {
double tvr_net_autosel_timeout_ms = 250;
}

namespace {

tvr_str* new_text(const char* s) { return tvr_str_new(s, std::strlen(s)); }

// Looks up the real user's password entry; `buf` must outlive the entry.
bool real_user_entry(passwd* pw, char (&buf)[8192]) {
  passwd* found = nullptr;
  // A user without an entry is reported as return code 0 with a null result, so both have to be
  // checked before the entry's fields are read.
  const int rc = getpwuid_r(getuid(), pw, buf, sizeof buf, &found);
  return rc == 0 && found != nullptr;
}

// The entry's text, or the empty string when the field is missing.
tvr_str* user_field(char* passwd::*field) {
  passwd pw;
  char buf[8192];
  if (!real_user_entry(&pw, buf)) tvr_trap("tolvc: os.userInfo() failed\n");
  const char* text = pw.*field;
  return new_text(text != nullptr ? text : "");
}

// The address test matters to both callers: qualifies and link_layer_mac read sa_family through
// ifa_addr, which getifaddrs may leave null.
bool up_and_running(const ifaddrs* ifa) {
  return (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0 &&
         ifa->ifa_addr != nullptr;
}

// fill_entry treats whatever is not AF_INET6 as IPv4, so other families must be kept out here. The
// counting and copying passes share this filter, which keeps the entries written equal to the
// slots allocated.
bool qualifies(const ifaddrs* ifa) {
  if (!up_and_running(ifa)) return false;
  const int family = ifa->ifa_addr->sa_family;
  return family == AF_INET || family == AF_INET6;
}

// The platform's link-layer address when it is a 6-byte one (Linux reports
// these as packet-family entries, BSD-derived systems as AF_LINK).
bool link_layer_mac(const sockaddr* sa, unsigned char out[6]) {
#ifdef __linux__
  if (sa->sa_family != AF_PACKET) return false;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  // The mac text has room for six pairs, so an address of another length, such as 8 bytes, is
  // turned down and the entry keeps its zero default.
  if (ll->sll_halen != 6) return false;
  std::memcpy(out, ll->sll_addr, 6);
#else
  if (sa->sa_family != AF_LINK) return false;
  const auto* dl = reinterpret_cast<const sockaddr_dl*>(sa);
  if (dl->sdl_alen != 6) return false;
  // The data area of a sockaddr_dl starts with the interface name; LLADDR steps past it to the
  // address bytes.
  std::memcpy(out, LLADDR(dl), 6);
#endif
  return true;
}

// Number of leading one bits, or -1 when a one bit follows a zero bit.
int prefix_length(const unsigned char* mask, int len) {
  int ones = 0;
  bool seen_zero = false;
  for (int i = 0; i < len; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      if ((mask[i] >> bit) & 1) {
        if (seen_zero) return -1;
        ones++;
      } else {
        seen_zero = true;
      }
    }
  }
  return ones;
}

// Needs an entry that is already zeroed, because fields that do not apply are left alone: ipv6 and
// scope_id for IPv4, cidr and has_cidr for a mask with gaps.
void fill_entry(tvr_os_ifentry* e, const ifaddrs* ifa) {
  std::snprintf(e->name, sizeof e->name, "%s", ifa->ifa_name != nullptr ? ifa->ifa_name : "");
  // Stands until the link-layer pass in tvr_os_ifaddrs_from finds an address for this name.
  std::snprintf(e->mac, sizeof e->mac, "%s", "00:00:00:00:00:00");
  e->internal = (ifa->ifa_flags & IFF_LOOPBACK) != 0 ? 1 : 0;
  unsigned char mask[16] = {0};
  int mask_len;
  if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    e->ipv6 = 1;
    e->scope_id = static_cast<double>(a6->sin6_scope_id);
    inet_ntop(AF_INET6, &a6->sin6_addr, e->address, sizeof e->address);
    if (ifa->ifa_netmask != nullptr) {
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr, 16);
    }
    inet_ntop(AF_INET6, mask, e->netmask, sizeof e->netmask);
    mask_len = 16;
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    inet_ntop(AF_INET, &a4->sin_addr, e->address, sizeof e->address);
    if (ifa->ifa_netmask != nullptr) {
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
    }
    inet_ntop(AF_INET, mask, e->netmask, sizeof e->netmask);
    mask_len = 4;
  }
  const int prefix = prefix_length(mask, mask_len);
  if (prefix >= 0) {
    e->has_cidr = 1;
    // A prefix is at most 128, so the text always fits.
    const unsigned bits = static_cast<uint8_t>(prefix);
    std::snprintf(e->cidr, sizeof e->cidr, "%s/%u", e->address, bits);
  }
}

const tvr_os_ifentry& at(const tvr_os_ifaddrs_snap* snap, uint64_t i) { return snap->entries[i]; }

// fmt must contain exactly one %s, which receives the offending number as text.
void range_error(const char* fmt, double value) {
  char received[TVR_NUM_RECEIVED_MAX];
  tvr_num_received(received, value);
  char msg[160];
  int n = std::snprintf(msg, sizeof msg, fmt, received);
  // snprintf returns a negative value on error, or the length the full text would have had.
  // Clamping keeps the length within msg: 200 would become 159, the characters that fit before the
  // NUL.
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof msg)) n = static_cast<int>(sizeof msg) - 1;
  tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, static_cast<uint64_t>(n), "ERR_OUT_OF_RANGE");
}

}  // namespace

extern "C" {

tvr_str* tvr_os_homedir(void) {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return new_text(home);
  passwd pw;
  char buf[8192];
  // A null home directory is fatal here, whereas user_field turns it into empty text.
  if (!real_user_entry(&pw, buf) || pw.pw_dir == nullptr) {
    tvr_trap("tolvc: os.homedir() failed\n");
  }
  return new_text(pw.pw_dir);
}

tvr_str* tvr_os_user_name(void) { return user_field(&passwd::pw_name); }
tvr_str* tvr_os_user_shell(void) { return user_field(&passwd::pw_shell); }
tvr_str* tvr_os_user_homedir(void) { return user_field(&passwd::pw_dir); }

tvr_str* tvr_os_release(void) {
  utsname u;
  if (uname(&u) != 0) tvr_trap("tolvc: os.release() failed\n");
  return new_text(u.release);
}

tvr_str* tvr_os_type(void) {
  utsname u;
  if (uname(&u) != 0) tvr_trap("tolvc: os.type() failed\n");
  return new_text(u.sysname);
}

double tvr_os_totalmem(void) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot determine, so both results are checked before they are
  // multiplied.
  if (pages < 1 || page_size < 1) return 0;
  // Converting first keeps the product out of long arithmetic, which may be 32 bits wide: 2097152
  // pages of 4096 bytes make 8589934592.
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

tvr_str* tvr_os_tmpdir(void) {
  const char* dir = nullptr;
  // The first variable with a non-empty value wins; an empty TMPDIR passes the search on to TMP
  // and then TEMP.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      dir = v;
      break;
    }
  }
  if (dir == nullptr) dir = "/tmp";
  size_t len = std::strlen(dir);
  // At most one slash is dropped, and the length test preserves the root: "/var/t/" becomes
  // "/var/t", while "/" stays.
  if (len >= 2 && dir[len - 1] == '/') len--;
  return tvr_str_new(dir, len);
}

tvr_os_ifaddrs_snap* tvr_os_ifaddrs_unreadable(void) {
  auto* snap = static_cast<tvr_os_ifaddrs_snap*>(tvr_mem_alloc(sizeof(tvr_os_ifaddrs_snap)));
  if (snap == nullptr) tvr_oom();
  std::memset(snap, 0, sizeof *snap);
  return snap;
}

tvr_os_ifaddrs_snap* tvr_os_ifaddrs_from(const struct ifaddrs* list) {
  // A list that was read but holds nothing (getifaddrs may hand back null
  // on success) still gets its one zeroed entry, like a list of which no
  // entry qualifies.
  tvr_os_ifaddrs_snap* snap = tvr_os_ifaddrs_unreadable();

  uint64_t wanted = 0;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (qualifies(ifa)) wanted++;
  }
  const uint64_t slots = wanted > 0 ? wanted : 1;
  snap->entries = static_cast<tvr_os_ifentry*>(tvr_mem_alloc(slots * sizeof(tvr_os_ifentry)));
  if (snap->entries == nullptr) tvr_oom();
  std::memset(snap->entries, 0, slots * sizeof(tvr_os_ifentry));

  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (!qualifies(ifa)) continue;
    tvr_os_ifentry* e = &snap->entries[snap->count++];
    fill_entry(e, ifa);
  }

  // Link-layer addresses come as separate list entries of the same name.
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    unsigned char mac[6];
    // Runs after the addresses are copied because a link entry may stand before or after the
    // addresses it belongs to.
    if (!up_and_running(ifa) || ifa->ifa_name == nullptr || !link_layer_mac(ifa->ifa_addr, mac)) {
      continue;
    }
    // There is no early exit, since an interface with both an IPv4 and an IPv6 address has two
    // entries that need the same mac.
    for (uint64_t i = 0; i < snap->count; i++) {
      tvr_os_ifentry* e = &snap->entries[i];
      if (std::strcmp(e->name, ifa->ifa_name) != 0) continue;
      std::snprintf(e->mac, sizeof e->mac, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                    mac[2], mac[3], mac[4], mac[5]);
    }
  }
  return snap;
}

tvr_os_ifaddrs_snap* tvr_os_ifaddrs(void) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tvr_os_ifaddrs_unreadable();
  tvr_os_ifaddrs_snap* snap = tvr_os_ifaddrs_from(list);
  // The entries hold their own text, so the platform's list can be released before the snapshot is
  // returned.
  if (list != nullptr) freeifaddrs(list);
  return snap;
}

uint64_t tvr_os_ifaddrs_count(const tvr_os_ifaddrs_snap* snap) { return snap->count; }
tvr_str* tvr_os_ifaddrs_name(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return new_text(at(snap, i).name);
}
tvr_str* tvr_os_ifaddrs_address(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return new_text(at(snap, i).address);
}
tvr_str* tvr_os_ifaddrs_netmask(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return new_text(at(snap, i).netmask);
}
tvr_str* tvr_os_ifaddrs_mac(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return new_text(at(snap, i).mac);
}
tvr_str* tvr_os_ifaddrs_family(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return new_text(at(snap, i).ipv6 ? "IPv6" : "IPv4");
}
int32_t tvr_os_ifaddrs_internal(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return at(snap, i).internal ? 1 : 0;
}
int32_t tvr_os_ifaddrs_ipv6(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return at(snap, i).ipv6 ? 1 : 0;
}
tvr_str* tvr_os_ifaddrs_cidr(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return at(snap, i).has_cidr == 1 ? new_text(at(snap, i).cidr) : nullptr;
}
double tvr_os_ifaddrs_scopeid(const tvr_os_ifaddrs_snap* snap, uint64_t i) {
  return at(snap, i).scope_id;
}

void tvr_os_ifaddrs_free(tvr_os_ifaddrs_snap* snap) {
  if (snap == nullptr) return;
  tvr_mem_free(snap->entries);
  tvr_mem_free(snap);
}

double tvr_net_get_autosel_timeout(void) { return tvr_net_autosel_timeout_ms; }

void tvr_net_set_autosel_timeout(double value) {
  // The finite test is needed beside the comparison, because trunc(Infinity) equals Infinity and
  // would pass it. Being first, this check gives 0.5 the integer message and not the range
  // message.
  if (!std::isfinite(value) || std::trunc(value) != value) {
    range_error("The value of \"value\" is out of range. It must be an integer. Received %s",
                value);
    return;
  }
  if (value < 1 || value > 2147483647.0) {
    range_error(
        "The value of \"value\" is out of range. It must be >= 1 && <= 2147483647. Received %s",
        value);
    return;
  }
  tvr_net_autosel_timeout_ms = value < 10 ? 10 : value;
}

}  // extern "C"
