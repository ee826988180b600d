/*
 * Drives the hosted-bank fetch end to end: archives built in memory are served by a local TLS
 * server, and the tests check the returned path, the error text, the cache folder on disk and the
 * number of requests that reached the server. The fixture points the cache at a scratch folder and
 * passes its own limits and certificate authority with each fetch. Expected pins are computed from
 * the very bytes served, so a refusal comes from the step under test and not from a digest
 * mismatch, unless the mismatch is the point. The request count tells a cached answer from a
 * download. The last test covers the folder picker.
 */
#include "hosted_bank_fetch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bank_cache.h"
#include "bank_test_util.h"
#include "sha256.h"
#include "tls_test_server.h"
#include "zip_test_util.h"

namespace {

namespace fs = std::filesystem;
using banktest::file;
using banktest::pinOf;
using banktest::readText;
using banktest::folder;
using banktest::utf8File;
using banktest::Identity;
using banktest::Route;
using banktest::TlsServer;

const std::string kBank = banktest::zipArchive({file("bank.json", "{\"name\":\"Tape Kit\"}"), folder("samples/"),
                                                file("samples/kick.wav", "RIFF-kick")});

// A bank cache of its own under a scratch folder, a test authority, and a
// server on 127.0.0.1 whose certificate that authority signed.
class HostedBankFetch : public ::testing::Test {
 protected:
  // The old value is copied into a string because the setenv below may invalidate the pointer
  // getenv gave. The variable belongs to the whole process, so two of these tests must not run at
  // once in one process. The variable has to be set before the first fetch, which looks up the
  // cache root.
  HostedBankFetch() {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old != nullptr) oldDataHome_ = old, hadDataHome_ = true;
    setenv("XDG_DATA_HOME", (dir_.str() + "/data").c_str(), 1);
    ca_.writeCertificate(caFile());
    options_.download.caFile = caFile();
    options_.download.stallMs = 2000;
    options_.download.totalMs = 10000;
  }
  // An unset variable and one set to an empty string are different states, so the flag decides
  // between restoring and unsetting, not the saved text.
  ~HostedBankFetch() override {
    if (hadDataHome_) setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  }

  std::string caFile() const { return dir_.str() + "/ca.pem"; }
  // Must spell the same folder the fetch derives from XDG_DATA_HOME; otherwise the checks that
  // something is absent here would pass without looking in the right place.
  std::string cacheRoot() const { return dir_.str() + "/data/Norve/banks"; }

  // Hands over options_ explicitly, so options set through overrideHostedBankFetchOptions play no
  // part. Each call overwrites path_ and error_, so a test must read them before it fetches again.
  bool fetch(const std::string& url, const std::string& pin) {
    return norve::fetchHostedBank(url, pin, options_, path_, error_);
  }

  // Nothing half-made is left beside the cache folders.
  void expectNoStaging() const {
    // A malformed pin is refused before the cache root is even asked for, so the folder may not
    // exist yet, and directory_iterator throws on a missing folder.
    if (!fs::exists(cacheRoot())) return;
    for (const auto& e : fs::directory_iterator(cacheRoot())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".staging-"), std::string::npos) << name;
      EXPECT_EQ(name.find(".stale-"), std::string::npos) << name;
    }
  }

  // Checks the whole contract of a refusal: false, the exact message, a cleared path, no folder
  // under the pin and no leftovers. The pin must not be cached already, or the fetch would succeed
  // without looking at the URL.
  void expectRefused(const std::string& url, const std::string& pin, const std::string& message) {
    EXPECT_FALSE(fetch(url, pin));
    EXPECT_EQ(error_, message);
    EXPECT_EQ(path_, "");
    EXPECT_FALSE(fs::exists(cacheRoot() + "/" + pin));
    expectNoStaging();
  }

  banktest::ScratchDir dir_{"hosted-fetch"};
  Identity ca_ = Identity::authority("Plimb test authority");
  // Built from ca_, so it must stay declared after it: members are initialised in declaration
  // order.
  TlsServer server_{Identity::server(ca_, "IP:127.0.0.1,DNS:localhost")};
  norve::HostedBankFetchOptions options_;
  // Filled with text so that a fetch which forgot to clear them would show; starting empty, the
  // checks for an empty path or error would prove nothing.
  std::string path_ = "stale", error_ = "stale";

 private:
  std::string oldDataHome_;
  bool hadDataHome_ = false;
};

TEST_F(HostedBankFetch, DownloadsUnpacksAndThenAnswersFromTheCache) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  const std::string pin = pinOf(kBank);
  ASSERT_TRUE(fetch(server_.url("/tape-kit.zip"), pin)) << error_;
  EXPECT_EQ(error_, "");
  EXPECT_EQ(path_, cacheRoot() + "/" + pin);
  EXPECT_EQ(readText(path_ + "/bank.json"), "{\"name\":\"Tape Kit\"}");
  EXPECT_EQ(readText(path_ + "/samples/kick.wav"), "RIFF-kick");
  // With the manifest at the top, the staging folder itself is renamed to the cache folder, so the
  // archive written into it must be gone by then or it would be cached along with the bank.
  EXPECT_FALSE(fs::exists(path_ + "/bank.zip"));
  expectNoStaging();
  EXPECT_EQ(server_.requests(), 1);

  // Cached: nothing is fetched, so even a URL that is none is not looked at.
  ASSERT_TRUE(fetch("not a url", pin)) << error_;
  EXPECT_EQ(path_, cacheRoot() + "/" + pin);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(HostedBankFetch, FollowsHttpsRedirectsAndTakesTheSchemeInAnyCase) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  server_.route("/latest", Route::redirect(server_.url("/tape-kit.zip")));
  const std::string pin = pinOf(kBank);
  ASSERT_TRUE(fetch(server_.url("/latest"), pin)) << error_;
  // Empties the cache entry so that the next fetch has to download again. The three requests are
  // the redirect, its target, and the target once more under the capital scheme.
  fs::remove_all(path_);
  std::string upper = server_.url("/tape-kit.zip");
  upper.replace(0, 5, "HTTPS");
  ASSERT_TRUE(fetch(upper, pin)) << error_;
  EXPECT_EQ(server_.requests(), 3);
}

TEST_F(HostedBankFetch, PicksTheBankRootOfTheArchive) {
  struct Case {
    const char* what;
    std::string zip;
    std::vector<std::string> expected;  // paths under the cache folder
  };
  // The first case has a folder beside a top-level manifest, and the manifest wins. In the third,
  // the dot folder is skipped and notes.txt is no folder, which leaves Kit as the single
  // candidate; the rest is dropped with the staging folder.
  const Case cases[] = {
      {"manifest at the top", banktest::zipArchive({file("bank.json", "1"), file("Kit/a.wav", "a")}),
       {"bank.json", "Kit/a.wav"}},
      {"one folder holding the bank", banktest::zipArchive({file("Kit/bank.json", "2"), file("Kit/a.wav", "a")}),
       {"bank.json", "a.wav"}},
      {"one folder beside hidden ones",
       banktest::zipArchive({file("Kit/bank.json", "3"), file(".meta/x", "x"), file("notes.txt", "n")}),
       {"bank.json"}},
      // Named as common zip tools write non-ASCII names, whatever this
      // process's locale.
      {"one folder of a non-ASCII name", banktest::zipArchive({utf8File("Caf\xC3\xA9/bank.json", "4"),
                                                               utf8File("Caf\xC3\xA9/\xC3\xA9t\xC3\xA9.wav", "e")}),
       {"bank.json", "\xC3\xA9t\xC3\xA9.wav"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The archives differ in content, so each has its own pin and cache folder, and no case is
    // answered by the one before it.
    const std::string route = "/bank" + std::to_string(n++) + ".zip";
    server_.route(route, Route::ok(c.zip));
    ASSERT_TRUE(fetch(server_.url(route), pinOf(c.zip))) << error_;
    for (const std::string& p : c.expected) EXPECT_TRUE(fs::is_regular_file(path_ + "/" + p)) << p;
    expectNoStaging();
  }
}

TEST_F(HostedBankFetch, RefusesWithTheMessageOfEachStep) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  // The first URL is https and passes the scheme check, so this refusal comes from curl's limit on
  // redirect protocols, which downloadHttps turns into the same message.
  server_.route("/to-http", Route::redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/tape-kit.zip"));
  const std::string pin = pinOf(kBank);
  // Well formed but wrong, so it gets past the pin check and fails only once the bytes are hashed.
  const std::string otherPin(64, 'a');
  struct Case {
    std::string url, pin, message;
  };
  const Case cases[] = {
      {server_.url("/tape-kit.zip"), pin.substr(1), "a hosted bank must pin a 64-hex sha256"},
      {server_.url("/tape-kit.zip"), pin.substr(1) + "g", "a hosted bank must pin a 64-hex sha256"},
      {"not a url", pin, "hosted bank url is not a valid URL"},
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/tape-kit.zip", pin,
       "hosted banks must be served over https"},
      {"ftp://127.0.0.1/tape-kit.zip", pin, "hosted banks must be served over https"},
      {server_.url("/to-http"), pin, "hosted banks must be served over https"},
      {server_.url("/missing.zip"), pin, "HTTP 404"},
      // The text past a control byte would be checked and fetched as the
      // text before it, or put another line in the request.
      {server_.url("/tape-kit.zip") + std::string(1, '\0') + "/other", pin, "hosted bank url is not a valid URL"},
      {server_.url("/tape-kit.zip") + "\r\nX-Extra: 1", pin, "hosted bank url is not a valid URL"},
      {server_.url("/tape-kit.zip") + "\x7f", pin, "hosted bank url is not a valid URL"},
      {server_.url("/tape-kit.zip"), otherPin,
       "downloaded bytes hash to " + pin.substr(0, 16) + "\u2026 which does not match the pinned sha256"},
  };
  // Three cases reach the server: the redirect to http, the missing file and the wrong digest. The
  // others are refused on the pin, the URL text or the scheme before a connection is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.pin);
    expectRefused(c.url, c.pin, c.message);
  }
  // The http refusals never reached a server; the pin refusals came first.
  EXPECT_EQ(server_.requests(), 3);
  // A pin in capitals names the same bytes but never matches the digest.
  std::string upper = pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // isPin accepts capitals, so this gets as far as the download and fails at the exact string
  // comparison with the digest.
  EXPECT_FALSE(fetch(server_.url("/tape-kit.zip"), upper));
  EXPECT_NE(error_.find("does not match the pinned sha256"), std::string::npos);
}

TEST_F(HostedBankFetch, RefusesHostileArchivesAndLeavesNoStaging) {
  struct Case {
    const char* what;
    std::string zip;
    std::string message;
  };
  const std::string big(64 * 1024, 'z');
  const Case cases[] = {
      {"traversal", banktest::zipArchive({file("bank.json", "{}"), file("../../escaped", "x")}),
       "the downloaded archive is not a readable zip"},
      {"symbolic link", banktest::zipArchive({file("bank.json", "{}"), {"samples", "/", S_IFLNK | 0777}}),
       "the downloaded archive is not a readable zip"},
      {"not a zip", "<html>sign in</html>", "the downloaded archive is not a readable zip"},
      {"a file named . first", banktest::zipArchive({file(".", "x"), file("bank.json", "{}")}),
       "the downloaded archive is not a readable zip"},
      {"a file named ./ later", banktest::zipArchive({file("bank.json", "{}"), file("./", "x")}),
       "the downloaded archive is not a readable zip"},
      {"a file named a/..", banktest::zipArchive({file("a/..", "x")}), "the downloaded archive is not a readable zip"},
      // What the loader looks for first is not where it would look.
      {"two folders, no manifest at the top", banktest::zipArchive({file("A/bank.json", "4"), file("B/b.wav", "b")}),
       "the downloaded archive is not a readable zip"},
      {"no manifest", banktest::zipArchive({file("a.wav", "a")}), "the downloaded archive is not a readable zip"},
      {"a folder as the manifest", banktest::zipArchive({folder("bank.json/")}),
       "the downloaded archive is not a readable zip"},
      {"too large unpacked", banktest::zipArchive({file("bank.json", "{}"), file("a", big), file("b", big)}),
       "the downloaded archive unpacks to more than a hosted bank may hold"},
      {"too many entries", banktest::zipArchive({file("bank.json", "{}"), file("a", ""), file("b", ""), file("c", "")}),
       "the downloaded archive holds more files than a hosted bank may"},
  };
  // At most 100 KiB unpacked and 3 entries. The case that is too large has exactly 3 entries, two
  // of them 64 KiB, so each file fits but their 128 KiB sum does not. The case with too many
  // entries has 4 tiny ones, so only the count is exceeded.
  options_.unpack = {100 * 1024, 3};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string route = "/hostile" + std::to_string(n++) + ".zip";
    server_.route(route, Route::ok(c.zip));
    // The pin matches the served bytes, so the digest check passes and the message has to come
    // from unpacking or from the search for the manifest.
    expectRefused(server_.url(route), pinOf(c.zip), c.message);
  }
  // Staging folders sit directly in Norve/banks, so two steps up from one of them is Norve, where
  // the traversal entry would have landed.
  EXPECT_FALSE(fs::exists(dir_.str() + "/data/Norve/escaped"));
}

TEST_F(HostedBankFetch, StopsADownloadThatStallsOrRunsPastItsSize) {
  server_.route("/stalls.zip", Route::stalling(kBank, 40));
  // Far below the 10000 ms total, so the stall check in the progress callback fires first.
  options_.download.stallMs = 300;
  expectRefused(server_.url("/stalls.zip"), pinOf(kBank), "the download stopped making progress");

  // The limits trade places: 400 ms in total runs out long before a 5000 ms stall, so curl's own
  // time-out ends the transfer and the other message is due.
  options_.download.stallMs = 5000;
  options_.download.totalMs = 400;
  expectRefused(server_.url("/stalls.zip"), pinOf(kBank), "the download took too long");

  options_.download.totalMs = 10000;
  // One byte less than the archive, the tightest limit that must refuse it. Whether curl stops on
  // an announced length or onBody stops on the bytes received, the message is the same.
  options_.download.maxBytes = kBank.size() - 1;
  server_.route("/tape-kit.zip", Route::ok(kBank));
  expectRefused(server_.url("/tape-kit.zip"), pinOf(kBank), "the hosted bank is larger than a download may be");
}

TEST_F(HostedBankFetch, TrustsOnlyTheGivenAuthorityForTheRightHost) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  const std::string pin = pinOf(kBank);
  {
    Identity other = Identity::authority("Some other authority");
    other.writeCertificate(dir_.str() + "/other.pem");
    // A copy, so that options_ keeps the right authority for the second half of the test.
    norve::HostedBankFetchOptions strangers = options_;
    strangers.download.caFile = dir_.str() + "/other.pem";
    EXPECT_FALSE(norve::fetchHostedBank(server_.url("/tape-kit.zip"), pin, strangers, path_, error_));
    EXPECT_NE(error_.find("certificate"), std::string::npos) << error_;
  }
  {
    // Signed by the trusted authority but issued for another name, so only the host name check can
    // refuse it. Both halves look for one word because the full text comes from curl and its TLS
    // library.
    TlsServer elsewhere(Identity::server(ca_, "DNS:banks.example"));
    elsewhere.route("/tape-kit.zip", Route::ok(kBank));
    EXPECT_FALSE(fetch(elsewhere.url("/tape-kit.zip"), pin));
    EXPECT_NE(error_.find("certificate"), std::string::npos) << error_;
  }
  EXPECT_FALSE(fs::exists(cacheRoot() + "/" + pin));
  expectNoStaging();
}

TEST_F(HostedBankFetch, AFolderWithoutAManifestIsNotTheCachedBank) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  const std::string pin = pinOf(kBank);
  // The folder is not empty, so neither form of rename can replace it. installBank fails its first
  // move, finds no manifest, moves the folder aside under a stale name, deletes it there and then
  // moves the bank in.
  fs::create_directories(cacheRoot() + "/" + pin + "/leftover");
  ASSERT_TRUE(fetch(server_.url("/tape-kit.zip"), pin)) << error_;
  EXPECT_TRUE(fs::is_regular_file(path_ + "/bank.json"));
  EXPECT_FALSE(fs::exists(path_ + "/leftover"));
  EXPECT_EQ(server_.requests(), 1);
  expectNoStaging();
}

TEST_F(HostedBankFetch, TwoFetchesOfOneBankAtOnceBothEndWithTheBank) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  const std::string pin = pinOf(kBank);
  std::string paths[2], errors[2];
  bool ok[2] = {false, false};
  // Each thread has its own path, error and result, as sharing path_ and error_ would be a data
  // race. The slower fetch either finds the bank cached at the start or loses the final move and
  // reports the one in place. One or two downloads are both valid, so requests are not counted.
  std::thread other([&] { ok[1] = norve::fetchHostedBank(server_.url("/tape-kit.zip"), pin, options_, paths[1], errors[1]); });
  ok[0] = norve::fetchHostedBank(server_.url("/tape-kit.zip"), pin, options_, paths[0], errors[0]);
  other.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]) << errors[i];
    EXPECT_EQ(paths[i], cacheRoot() + "/" + pin);
  }
  EXPECT_TRUE(fs::is_regular_file(cacheRoot() + "/" + pin + "/samples/kick.wav"));
  expectNoStaging();
}

// Holds the advisory lock a fetch holds on its staging folder, as a live
// fetch in another process would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // An flock lock belongs to the open file description, not to the process, so this one
    // conflicts with the sweep's own open of the folder even though both run in the same process.
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return locked_; }
  // Closing the only descriptor drops the lock. Setting fd_ to -1 keeps the destructor from
  // closing a number that may since have been reused.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool locked_ = false;
};

TEST_F(HostedBankFetch, RemovesLeftoversThatNoLiveFetchHolds) {
  server_.route("/tape-kit.zip", Route::ok(kBank));
  const std::string pin = pinOf(kBank);
  const std::string other = cacheRoot() + "/" + std::string(64, 'b');
  // Left by a process that died mid-fetch, or by a removal that failed.
  const std::string deadStaging = other + ".staging-12";
  const std::string deadStale = other + ".stale-345";
  // A plain file under a staging name: no fetch makes one, so the sweep removes it without trying
  // for a lock.
  const std::string deadFile = other + ".staging-6";
  // A fetch still running elsewhere, and names that are not ours.
  const std::string live = other + ".staging-7";
  // Each name misses the leftover pattern in one way: no pin in front, no number, a letter after
  // the digit, and a pin of 63 characters instead of 64.
  const std::string foreign[] = {cacheRoot() + "/notes.staging-1", other + ".staging-", other + ".staging-1x",
                                 cacheRoot() + "/" + std::string(63, 'b') + ".stale-1"};
  for (const std::string& f : {deadStaging + "/Kit", deadStale + "/samples", live}) fs::create_directories(f);
  std::ofstream(deadStaging + "/bank.zip") << "partial";
  std::ofstream(deadFile) << "x";
  for (const std::string& f : foreign) fs::create_directories(f);
  // Must be taken before the fetch, whose sweep runs first and would otherwise remove the folder
  // as abandoned.
  HeldLock held(live);
  ASSERT_TRUE(held.locked());

  ASSERT_TRUE(fetch(server_.url("/tape-kit.zip"), pin)) << error_;
  for (const std::string& gone : {deadStaging, deadStale, deadFile}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::is_directory(live));
  for (const std::string& f : foreign) EXPECT_TRUE(fs::is_directory(f)) << f;

  // Once that fetch has ended, the next one, even answered from the cache,
  // takes its leftover away.
  held.release();
  ASSERT_TRUE(fetch("not a url", pin)) << error_;
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(server_.requests(), 1);
}

TEST(HostedBankPicker, ThisBuildHasNone) {
  std::string path = "x", error;
  EXPECT_FALSE(norve::pickBankFolder(path, error));
  EXPECT_EQ(path, "");
  EXPECT_EQ(error, "this build has no folder picker");
}

}  // namespace
