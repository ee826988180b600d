// The os module (home directory, password-entry facts, kernel name and
// release, total memory, temporary directory, a snapshot of the network
// interfaces) and the one setting of the net module: the default attempt
// timeout of automatic address-family selection.
//
// Strings returned are new references owned by the caller. A platform failure
// behind an os fact is fatal: the operation traps with a message naming it.
// The timeout setter raises a RangeError into the pending-exception cell.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifaddrs;

enum {
  TVR_OS_IF_NAME_MAX = 64,
  TVR_OS_IF_ADDR_MAX = 46,
  TVR_OS_IF_CIDR_MAX = 51,
  TVR_OS_IF_MAC_MAX = 18,
};

// One address of one interface; texts NUL-terminated.
typedef struct tvr_os_ifentry {
  char name[TVR_OS_IF_NAME_MAX];     // cut to 63 bytes
  char address[TVR_OS_IF_ADDR_MAX];  // numeric form
  char netmask[TVR_OS_IF_ADDR_MAX];  // numeric form
  char cidr[TVR_OS_IF_CIDR_MAX];     // "address/prefix"; empty unless has_cidr
  uint8_t has_cidr;                  // 1 when the mask is contiguous
  char mac[TVR_OS_IF_MAC_MAX];       // "00:00:00:00:00:00" unless a link address was found
  uint8_t internal;                  // 1 for loopback
  uint8_t ipv6;                      // 1 for an IPv6 address
  double scope_id;                   // 0 for IPv4
} tvr_os_ifentry;

// A snapshot of the interfaces, independent of the platform's list. entries
// is a zeroed block of max(count, 1) entries (null only when the platform
// list could not be read).
typedef struct tvr_os_ifaddrs_snap {
  uint64_t count;
  tvr_os_ifentry* entries;
} tvr_os_ifaddrs_snap;

tvr_str* tvr_os_homedir(void);
tvr_str* tvr_os_user_name(void);
tvr_str* tvr_os_user_shell(void);    // empty when the entry has no shell
tvr_str* tvr_os_user_homedir(void);  // empty when the entry has no home directory
tvr_str* tvr_os_release(void);
tvr_str* tvr_os_type(void);
double tvr_os_totalmem(void);
tvr_str* tvr_os_tmpdir(void);

tvr_os_ifaddrs_snap* tvr_os_ifaddrs(void);
// Builds a snapshot from a list in the platform's shape that was read; null
// is a list read with no interfaces in it (count 0, one zeroed entry).
// tvr_os_ifaddrs reads the platform's list and calls this.
tvr_os_ifaddrs_snap* tvr_os_ifaddrs_from(const struct ifaddrs* list);
// The snapshot of a platform list that could not be read: count 0 and no
// entries.
tvr_os_ifaddrs_snap* tvr_os_ifaddrs_unreadable(void);

// Accessors do not check the index; the caller keeps it below the count.
uint64_t tvr_os_ifaddrs_count(const tvr_os_ifaddrs_snap* snap);
tvr_str* tvr_os_ifaddrs_name(const tvr_os_ifaddrs_snap* snap, uint64_t i);
tvr_str* tvr_os_ifaddrs_address(const tvr_os_ifaddrs_snap* snap, uint64_t i);
tvr_str* tvr_os_ifaddrs_netmask(const tvr_os_ifaddrs_snap* snap, uint64_t i);
tvr_str* tvr_os_ifaddrs_mac(const tvr_os_ifaddrs_snap* snap, uint64_t i);
tvr_str* tvr_os_ifaddrs_family(const tvr_os_ifaddrs_snap* snap, uint64_t i);  // "IPv4"/"IPv6"
int32_t tvr_os_ifaddrs_internal(const tvr_os_ifaddrs_snap* snap, uint64_t i);
int32_t tvr_os_ifaddrs_ipv6(const tvr_os_ifaddrs_snap* snap, uint64_t i);
tvr_str* tvr_os_ifaddrs_cidr(const tvr_os_ifaddrs_snap* snap, uint64_t i);  // null without cidr
double tvr_os_ifaddrs_scopeid(const tvr_os_ifaddrs_snap* snap, uint64_t i);
void tvr_os_ifaddrs_free(tvr_os_ifaddrs_snap* snap);  // null ignored

// Milliseconds; 250 at load, untouched by the library reset.
extern double tvr_net_autosel_timeout_ms;
double tvr_net_get_autosel_timeout(void);
// Integers 1..2147483647 are stored (raised to at least 10); anything else
// raises RangeError "ERR_OUT_OF_RANGE" and leaves the setting as it was.
void tvr_net_set_autosel_timeout(double value);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(tvr_os_ifentry, address) == 64, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, netmask) == 110, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, cidr) == 156, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, has_cidr) == 207, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, mac) == 208, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, internal) == 226, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, ipv6) == 227, "tvr_os_ifentry layout");
static_assert(offsetof(tvr_os_ifentry, scope_id) == 232, "tvr_os_ifentry layout");
static_assert(sizeof(tvr_os_ifentry) == 240, "tvr_os_ifentry layout");
static_assert(sizeof(tvr_os_ifaddrs_snap) == 16, "tvr_os_ifaddrs_snap layout");
static_assert(offsetof(tvr_os_ifaddrs_snap, entries) == 8, "tvr_os_ifaddrs_snap layout");
#else
_Static_assert(sizeof(tvr_os_ifentry) == 240, "tvr_os_ifentry layout");
_Static_assert(sizeof(tvr_os_ifaddrs_snap) == 16, "tvr_os_ifaddrs_snap layout");
#endif
