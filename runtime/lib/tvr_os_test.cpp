/*
 * Tests the os functions and the net timeout setter through their C interface. Wrappers for
 * getpwuid_r and uname, steered by mode variables, stage platform failures. Interface tests build
 * a fixture list with IfList, turn it into a snapshot and read it back as plain rows; one test
 * uses the machine's real interfaces instead. Environment variables, wrapper modes, the timeout
 * and the pending exception outlast a single call, so tests have to set or restore what they
 * depend on.
 */
#include "tvr_os.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_trap_testing.h"

// Platform stand-ins: these definitions in the test program take the place of
// the C library's, so a test can make the lookups fail. Mode 0 passes the call
// through to the next definition.
namespace {
// EntryWithoutHomeOrShell puts this back to 0 when done; the trap tests set it inside the
// statement under test.
int g_pw_mode = 0;     // 1: no entry; 2: an entry without home or shell
int g_uname_fail = 0;  // 1: the call fails
}  // namespace

extern "C" int getpwuid_r(uid_t uid, passwd* pw, char* buf, size_t len, passwd** result) {
  using Fn = int (*)(uid_t, passwd*, char*, size_t, passwd**);
  // RTLD_NEXT searches the objects after this program, so it finds the library's function and not
  // this wrapper, which would call itself forever. The static limits the lookup to the first call.
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwuid_r"));
  // Return code 0 with a null result is the case that a check of the return code alone would miss.
  if (g_pw_mode == 1) {
    *result = nullptr;
    return 0;
  }
  const int rc = next(uid, pw, buf, len, result);
  // The real lookup runs first, so the name stays usable and just these two fields become null.
  if (g_pw_mode == 2 && rc == 0 && *result != nullptr) {
    pw->pw_dir = nullptr;
    pw->pw_shell = nullptr;
  }
  return rc;
}

extern "C" int uname(struct utsname* u) noexcept {
  using Fn = int (*)(struct utsname*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "uname"));
  if (g_uname_fail) return -1;
  return next(u);
}

namespace {

// Takes an owned string over and returns its text ("<null>" for null).
std::string take(tvr_str* s) {
  // The marker keeps a null result apart from an empty string, which matters for
  // tvr_os_ifaddrs_cidr, where null means the mask has no prefix.
  if (s == nullptr) return "<null>";
  // The text is copied out before the reference is given up.
  std::string out(s->data, s->len);
  tvr_str_release(s);
  return out;
}

void set_env(const char* name, const char* value) {
  // Null removes the variable and "" sets it to an empty value. The functions under test check for
  // these separately, so the tests need both.
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The last argument makes setenv replace an existing value; with 0, an inherited HOME would
    // stay in force.
    setenv(name, value, 1);
  }
}

// Holds copies of the entry's texts, so they stay usable after the lookup buffer is gone.
struct PwFacts {
  bool found = false;
  std::string name, dir, shell;
};

// Calls the wrapper above, so it gives the real facts only while g_pw_mode is 0. A null directory
// or shell becomes empty text, as it does in user_field.
PwFacts real_user() {
  PwFacts f;
  passwd pw;
  passwd* res = nullptr;
  char buf[8192];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    f.found = true;
    f.name = pw.pw_name;
    f.dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
    f.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  }
  return f;
}

// HOME points away from the password entry, so following the wrong source shows up. The loop ends
// with HOME unset, and later tests set it themselves where they need it.
TEST(OsHome, EnvironmentFirstThenPasswordEntry) {
  const PwFacts pw = real_user();
  ASSERT_TRUE(pw.found);
  set_env("HOME", "/home/somebody-else");
  EXPECT_EQ(take(tvr_os_homedir()), "/home/somebody-else");
  // The user facts never look at the environment.
  EXPECT_EQ(take(tvr_os_user_homedir()), pw.dir);
  EXPECT_EQ(take(tvr_os_user_name()), pw.name);
  EXPECT_EQ(take(tvr_os_user_shell()), pw.shell);
  // Empty or missing HOME falls back to the password entry.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    set_env("HOME", home);
    EXPECT_EQ(take(tvr_os_homedir()), pw.dir);
  }
}

// Null in a row means unset. The rows cover precedence, the skipping of empty values and the slash
// rule: "a/" has length 2, the shortest text to lose its slash, while "/" has length 1 and is
// kept.
TEST(OsTmpdir, VariableOrderAndTrailingSlash) {
  struct Case {
    const char *tmpdir, *tmp, *temp, *want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "/tmp"},
      {"", "", "", "/tmp"},
      {"/var/t/", "/b", "/c", "/var/t"},
      {"/var/t//", nullptr, nullptr, "/var/t/"},  // only one slash goes
      {"/", nullptr, nullptr, "/"},
      {"a/", nullptr, nullptr, "a"},
      {"", "/from-tmp/", "/c", "/from-tmp"},
      {nullptr, "", "/from-temp", "/from-temp"},
      {"/x", "/b", "/c", "/x"},
  };
  for (const Case& c : cases) {
    // All three variables are written in each round, so no value carries over from the previous
    // row.
    set_env("TMPDIR", c.tmpdir);
    set_env("TMP", c.tmp);
    set_env("TEMP", c.temp);
    EXPECT_EQ(take(tvr_os_tmpdir()), c.want)
        << (c.tmpdir ? c.tmpdir : "-") << " " << (c.tmp ? c.tmp : "-") << " "
        << (c.temp ? c.temp : "-");
  }
  // The last row leaves TMPDIR at "/x", so it is pointed at a usual directory for whatever runs
  // later in this process.
  set_env("TMPDIR", "/tmp");
}

// Memory size differs between machines, so its form is checked: above 0, which rules out the
// fallback, and a whole number of pages.
TEST(OsSystem, IdentificationAndMemory) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(take(tvr_os_type()), u.sysname);
  EXPECT_EQ(take(tvr_os_release()), u.release);
  const double total = tvr_os_totalmem();
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_GT(total, 0);
  EXPECT_EQ(std::fmod(total, page), 0);
}

// With the home field nulled, tvr_os_homedir can succeed only by taking HOME before it looks at
// the entry.
TEST(OsHome, EntryWithoutHomeOrShell) {
  g_pw_mode = 2;
  EXPECT_EQ(take(tvr_os_user_shell()), "");
  EXPECT_EQ(take(tvr_os_user_homedir()), "");
  set_env("HOME", "/h");
  EXPECT_EQ(take(tvr_os_homedir()), "/h");
  g_pw_mode = 0;
}

// Asks the runtime which code belongs to a trap message, so the tests do not repeat the mapping.
std::string code_of(const char* msg) { return tvr_library_trap_kinds(msg, std::strlen(msg)); }

TEST(OsDeathTest, PlatformFailuresTrapNamingTheOperation) {
  // In this style the child process runs the test binary again instead of just forking. Each
  // statement below therefore sets its failure mode and makes the call together.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* home = "tolvc: os.homedir() failed\n";
  const char* user = "tolvc: os.userInfo() failed\n";
  const char* rel = "tolvc: os.release() failed\n";
  const char* type = "tolvc: os.type() failed\n";
  // The home lookup can fail in two ways, and both are tried: no entry at all (mode 1), and an
  // entry whose directory is null (mode 2), the latter with HOME empty instead of unset.
  EXPECT_TRAP((unsetenv("HOME"), g_pw_mode = 1, tvr_os_homedir()), home, code_of(home).c_str());
  EXPECT_TRAP((setenv("HOME", "", 1), g_pw_mode = 2, tvr_os_homedir()), home,
              code_of(home).c_str());
  EXPECT_TRAP((g_pw_mode = 1, tvr_os_user_name()), user, code_of(user).c_str());
  EXPECT_TRAP((g_pw_mode = 1, tvr_os_user_shell()), user, code_of(user).c_str());
  EXPECT_TRAP((g_pw_mode = 1, tvr_os_user_homedir()), user, code_of(user).c_str());
  EXPECT_TRAP((g_uname_fail = 1, tvr_os_release()), rel, code_of(rel).c_str());
  EXPECT_TRAP((g_uname_fail = 1, tvr_os_type()), type, code_of(type).c_str());
}

// Builds a platform-shaped interface list whose nodes live as long as it.
class IfList {
 public:
  void v4(const char* name, unsigned flags, const char* addr, const char* mask) {
    // Adding at the end of a deque leaves references to its elements valid, so `a` survives the
    // second emplace_back that stores the mask.
    auto& a = v4s_.emplace_back();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    sockaddr* m = nullptr;
    if (mask != nullptr) {
      auto& mm = v4s_.emplace_back();
      mm.sin_family = AF_INET;
      inet_pton(AF_INET, mask, &mm.sin_addr);
      m = reinterpret_cast<sockaddr*>(&mm);
    }
    add(name, flags, reinterpret_cast<sockaddr*>(&a), m);
  }
  void v6(const char* name, unsigned flags, const char* addr, const char* mask, uint32_t scope) {
    auto& a = v6s_.emplace_back();
    a.sin6_family = AF_INET6;
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    sockaddr* m = nullptr;
    if (mask != nullptr) {
      auto& mm = v6s_.emplace_back();
      mm.sin6_family = AF_INET6;
      inet_pton(AF_INET6, mask, &mm.sin6_addr);
      m = reinterpret_cast<sockaddr*>(&mm);
    }
    add(name, flags, reinterpret_cast<sockaddr*>(&a), m);
  }
  // The length field follows the vector's size, which lets a test offer an address that is not 6
  // bytes long. sll_addr holds 8 bytes, so mac must not be longer than that.
  void link(const char* name, unsigned flags, std::vector<unsigned char> mac) {
    auto& l = lls_.emplace_back();
    l.sll_family = AF_PACKET;
    l.sll_halen = static_cast<unsigned char>(mac.size());
    std::memcpy(l.sll_addr, mac.data(), mac.size());
    add(name, flags, reinterpret_cast<sockaddr*>(&l), nullptr);
  }
  // Makes a node with a null address, which the code under test must reject before it reads the
  // family.
  void bare(const char* name, unsigned flags) { add(name, flags, nullptr, nullptr); }

  // Chains the nodes in the order they were added, so it has to be called again after a later
  // addition. The last node keeps the null link from memset. Writing `i + 1 < size` avoids the
  // wrap-around that `size - 1` would give for an empty list.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < nodes_.size(); i++) nodes_[i].ifa_next = &nodes_[i + 1];
    return nodes_.empty() ? nullptr : &nodes_.front();
  }

 private:
  void add(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    // The node points at this copy, so the caller's name does not have to live on.
    names_.emplace_back(name);
    ifaddrs& n = nodes_.emplace_back();
    std::memset(&n, 0, sizeof n);
    n.ifa_name = names_.back().data();
    n.ifa_flags = flags;
    n.ifa_addr = addr;
    n.ifa_netmask = mask;
  }
  // Nodes hold raw pointers into these containers. They are deques because a growing vector could
  // move its elements and leave those pointers dangling.
  std::deque<std::string> names_;
  std::deque<ifaddrs> nodes_;
  std::deque<sockaddr_in> v4s_;
  std::deque<sockaddr_in6> v6s_;
  std::deque<sockaddr_ll> lls_;
};

// up_and_running asks for both flags, so a fixture meant to be accepted carries at least these.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

struct Row {
  std::string name, address, netmask, mac, family, cidr;
  int internal, ipv6;
  double scope;
};

// Goes through the public accessors, so they are tested along with the snapshot. The values fill
// Row by position and must follow the order of its members.
std::vector<Row> rows(const tvr_os_ifaddrs_snap* s) {
  std::vector<Row> out;
  for (uint64_t i = 0; i < tvr_os_ifaddrs_count(s); i++) {
    out.push_back({take(tvr_os_ifaddrs_name(s, i)), take(tvr_os_ifaddrs_address(s, i)),
                   take(tvr_os_ifaddrs_netmask(s, i)), take(tvr_os_ifaddrs_mac(s, i)),
                   take(tvr_os_ifaddrs_family(s, i)), take(tvr_os_ifaddrs_cidr(s, i)),
                   tvr_os_ifaddrs_internal(s, i), tvr_os_ifaddrs_ipv6(s, i),
                   tvr_os_ifaddrs_scopeid(s, i)});
  }
  return out;
}

// Accepted and rejected nodes share one list, so a filtering mistake also shifts the rows. Of 14
// nodes, 9 become entries; the three link nodes, down0 and noaddr drop out.
TEST(OsIfaddrs, SnapshotOfAFixtureList) {
  // Longer than the 64-byte name field, so 63 characters and the NUL are what remain.
  const std::string long_name(80, 'n');
  IfList l;
  l.v4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
  l.v4("eth0", kUp, "192.168.1.20", "255.255.255.0");
  // Stands between the two eth0 addresses, so its mac must reach both an earlier and a later
  // entry. The bytes 0x02 and 0xAB check zero padding and lower case.
  l.link("eth0", kUp, {0x02, 0xAB, 0x00, 0x1f, 0x9c, 0xff});
  l.v6("eth0", kUp, "fe80::1", "ffff:ffff:ffff:ffff::", 3);
  l.v4("down0", IFF_UP, "10.0.0.1", "255.0.0.0");  // not running
  l.bare("noaddr", kUp);
  l.v4("odd0", kUp, "10.1.2.3", "255.0.255.0");       // non-contiguous
  l.v6("odd6", kUp, "2001:db8::5", "ffff:0:ffff::", 0);  // non-contiguous across bytes
  l.v4("nomask", kUp, "10.9.9.9", nullptr);
  l.link("wlan0", kUp, {1, 2, 3, 4, 5, 6, 7, 8});  // not a 6-byte address
  l.v4("wlan0", kUp, "172.16.0.2", "255.255.0.0");
  l.link("down1", IFF_UP, {9, 9, 9, 9, 9, 9});  // down: its mac is ignored
  l.v4("down1", kUp, "172.17.0.2", "255.255.255.255");
  l.v4(long_name.c_str(), kUp, "10.2.0.1", "255.255.255.128");

  tvr_os_ifaddrs_snap* s = tvr_os_ifaddrs_from(l.head());
  const std::string zero_mac = "00:00:00:00:00:00";
  const std::vector<Row> want = {
      {"lo", "127.0.0.1", "255.0.0.0", zero_mac, "IPv4", "127.0.0.1/8", 1, 0, 0},
      {"eth0", "192.168.1.20", "255.255.255.0", "02:ab:00:1f:9c:ff", "IPv4", "192.168.1.20/24",
       0, 0, 0},
      {"eth0", "fe80::1", "ffff:ffff:ffff:ffff::", "02:ab:00:1f:9c:ff", "IPv6", "fe80::1/64", 0,
       1, 3},
      {"odd0", "10.1.2.3", "255.0.255.0", zero_mac, "IPv4", "<null>", 0, 0, 0},
      {"odd6", "2001:db8::5", "ffff:0:ffff::", zero_mac, "IPv6", "<null>", 0, 1, 0},
      {"nomask", "10.9.9.9", "0.0.0.0", zero_mac, "IPv4", "10.9.9.9/0", 0, 0, 0},
      {"wlan0", "172.16.0.2", "255.255.0.0", zero_mac, "IPv4", "172.16.0.2/16", 0, 0, 0},
      {"down1", "172.17.0.2", "255.255.255.255", zero_mac, "IPv4", "172.17.0.2/32", 0, 0, 0},
      {long_name.substr(0, 63), "10.2.0.1", "255.255.255.128", zero_mac, "IPv4", "10.2.0.1/25",
       0, 0, 0},
  };
  const std::vector<Row> got = rows(s);
  // Stops the test on a length mismatch, because the loop below indexes both vectors by the
  // expected size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].address, want[i].address);
    EXPECT_EQ(got[i].netmask, want[i].netmask);
    EXPECT_EQ(got[i].mac, want[i].mac);
    EXPECT_EQ(got[i].family, want[i].family);
    EXPECT_EQ(got[i].cidr, want[i].cidr);
    EXPECT_EQ(got[i].internal, want[i].internal);
    EXPECT_EQ(got[i].ipv6, want[i].ipv6);
    EXPECT_EQ(got[i].scope, want[i].scope);
  }
  tvr_os_ifaddrs_free(s);
}

TEST(OsIfaddrs, IPv6MissingNetmaskAndEmptyLists) {
  IfList l;
  l.v6("v6only", kUp, "::1", nullptr, 0);
  tvr_os_ifaddrs_snap* s = tvr_os_ifaddrs_from(l.head());
  ASSERT_EQ(tvr_os_ifaddrs_count(s), 1u);
  // Sixteen zero mask bytes are written as "::" and count as prefix 0, so a missing mask still
  // yields a cidr.
  EXPECT_EQ(take(tvr_os_ifaddrs_netmask(s, 0)), "::");
  EXPECT_EQ(take(tvr_os_ifaddrs_cidr(s, 0)), "::1/0");
  tvr_os_ifaddrs_free(s);

  // Nothing qualifies: count 0 but still one zeroed entry.
  IfList none;
  none.v4("down", IFF_UP, "10.0.0.1", "255.0.0.0");
  // This node has a usable 6-byte address but no entry to receive it. The spare entry never goes
  // through fill_entry, so even its mac field must stay zero bytes and not the "00:00:00:00:00:00"
  // text.
  none.link("eth9", kUp, {1, 2, 3, 4, 5, 6});
  s = tvr_os_ifaddrs_from(none.head());
  EXPECT_EQ(tvr_os_ifaddrs_count(s), 0u);
  ASSERT_NE(s->entries, nullptr);
  const tvr_os_ifentry zero{};
  EXPECT_EQ(std::memcmp(s->entries, &zero, sizeof zero), 0);
  tvr_os_ifaddrs_free(s);

  // A list read with no interfaces at all (null on success) is the same:
  // count 0 and one zeroed entry.
  s = tvr_os_ifaddrs_from(nullptr);
  EXPECT_EQ(tvr_os_ifaddrs_count(s), 0u);
  ASSERT_NE(s->entries, nullptr);
  EXPECT_EQ(std::memcmp(s->entries, &zero, sizeof zero), 0);
  tvr_os_ifaddrs_free(s);

  // An unreadable list: an empty snapshot without entries.
  s = tvr_os_ifaddrs_unreadable();
  EXPECT_EQ(tvr_os_ifaddrs_count(s), 0u);
  EXPECT_EQ(s->entries, nullptr);
  tvr_os_ifaddrs_free(s);
  tvr_os_ifaddrs_free(nullptr);
}

// Six lower-case hexadecimal pairs joined by ':'.
bool is_mac_text(const std::string& t) {
  if (t.size() != 17) return false;
  for (size_t i = 0; i < t.size(); i++) {
    const char c = t[i];
    // Six pairs and five colons make 17 characters. The colons sit at 2, 5, 8, 11 and 14, the
    // positions with remainder 2 when divided by 3.
    const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// The machine's interfaces are not known in advance, so the checks concern form and not values.
// With an empty snapshot the loop does nothing and the test passes.
TEST(OsIfaddrs, LiveSnapshotIsWellFormed) {
  tvr_os_ifaddrs_snap* s = tvr_os_ifaddrs();
  for (const Row& r : rows(s)) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.name.empty());
    EXPECT_TRUE(is_mac_text(r.mac)) << r.mac;
    EXPECT_EQ(r.family, r.ipv6 ? "IPv6" : "IPv4");
    unsigned char buf[16];
    EXPECT_EQ(inet_pton(r.ipv6 ? AF_INET6 : AF_INET, r.address.c_str(), buf), 1);
    EXPECT_EQ(inet_pton(r.ipv6 ? AF_INET6 : AF_INET, r.netmask.c_str(), buf), 1);
    if (r.cidr != "<null>") {
      // A search that may start no later than position 0 can match only there, which makes this a
      // prefix test.
      EXPECT_EQ(r.cidr.rfind(r.address + "/", 0), 0u) << r.cidr;
    }
    if (!r.ipv6) {
      EXPECT_EQ(r.scope, 0);
    }
  }
  tvr_os_ifaddrs_free(s);
}

int refuse_all(size_t) { return 0; }
// Admits the first request and refuses those after it. In tvr_os_ifaddrs_from the snapshot struct
// is then allocated and the entries array fails, whereas refuse_all already stops the struct.
int refuse_second(size_t) {
  static int calls = 0;
  return calls++ == 0;
}

TEST(OsIfaddrsDeathTest, OutOfMemoryTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* msg = "tolvc: out of memory\n";
  const char* code = tvr_library_trap_kinds(msg, std::strlen(msg));
  IfList l;
  l.v4("eth0", kUp, "10.0.0.1", "255.0.0.0");
  const ifaddrs* head = l.head();
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_all);
        tvr_os_ifaddrs_from(head);
      },
      msg, code);
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_second);
        tvr_os_ifaddrs_from(head);
      },
      msg, code);
}

// The pending exception's name, code and message, then clears it.
std::string take_error() {
  ExceptionCell* c = tvr_exc_current_cell();
  if (c->kind != TVR_EXC_OBJ) return "<none>";
  auto* e = static_cast<tvr_error*>(c->value);
  std::string out = std::string(e->name->data, e->name->len) + " " +
                    take(tvr_error_code(e)) + ": " + std::string(e->message->data, e->message->len);
  // Clearing comes after the texts are copied out, and it keeps one row's error from showing up in
  // the next.
  tvr_exc_clear();
  return out;
}

// The rows depend on their order. The last accepted one stores 777, so each rejected value after
// it must leave 777 in place.
TEST(NetAutoselTimeout, StoresOrRaises) {
  const std::string integer =
      "RangeError ERR_OUT_OF_RANGE: The value of \"value\" is out of range. It must be an "
      "integer. Received ";
  const std::string range =
      "RangeError ERR_OUT_OF_RANGE: The value of \"value\" is out of range. It must be >= 1 && "
      "<= 2147483647. Received ";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    double stored;  // what the setting holds afterwards
    std::string error;
  } cases[] = {
      {250, 250, "<none>"},
      {5, 10, "<none>"},
      {1, 10, "<none>"},
      {10, 10, "<none>"},
      {2147483647, 2147483647, "<none>"},
      {777, 777, "<none>"},
      {10.5, 777, integer + "10.5"},
      {std::nan(""), 777, integer + "NaN"},
      {inf, 777, integer + "Infinity"},
      {-inf, 777, integer + "-Infinity"},
      {0, 777, range + "0"},
      {-3, 777, range + "-3"},
      {2147483648.0, 777, range + "2147483648"},
  };
  // Expects the value set at load, so no earlier test in the same process may change the timeout.
  EXPECT_EQ(tvr_net_get_autosel_timeout(), 250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tvr_net_set_autosel_timeout(c.value);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(tvr_net_get_autosel_timeout(), c.stored);
  }
}

}  // namespace
