// The render command end to end: WAV in, WAV out, the summary line, and the
// latency compensation that lines its output up with its input.
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "bundle_host.h"

namespace plimb::bundletest {
namespace {

namespace fs = std::filesystem;

// The status is the exit code, or -1 when popen fails or the shell does not end by a normal exit;
// a real exit code is 0 to 255, so -1 cannot be mistaken for one.
struct RunResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// A path in single quotes for the shell (test paths hold no quotes).
std::string quoted(const std::string& path) {
  std::string q;
  q.reserve(path.size() + 2);
  q.push_back('\'');
  q.append(path);
  q.push_back('\'');
  return q;
}

// The arguments reach the shell as they stand, so callers pass paths through quoted() and the
// shell splits the rest at spaces.
RunResult runRender(const std::string& args) {
  RunResult r;
  std::string cmd = quoted(PLIMB_RENDER);
  cmd.append(" ").append(args).append(" 2>&1");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  // The loop above has read to end of file, so the child cannot be stuck on a full pipe here.
  // pclose returns a wait status, not an exit code, hence the macros.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Needs at least one channel, and the others at least as long as the first. A failed ASSERT in
// this helper leaves the helper, not the test that called it.
void writeWav(const fs::path& path, const Planar& s, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(s.size());
  // Float samples are stored without rounding to integers, which the exact comparison in the
  // latency test relies on.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> inter(s[0].size() * s.size());
  // Planar to interleaved: in a stereo file, frame 3 of channel 1 goes to index 3 * 2 + 1 = 7.
  for (size_t n = 0; n < s[0].size(); ++n)
    for (size_t c = 0; c < s.size(); ++c) inter[n * s.size() + c] = s[c][n];
  sf_writef_float(f, inter.data(), static_cast<sf_count_t>(s[0].size()));
  sf_close(f);
}

Planar readWav(const fs::path& path, SF_INFO& info) {
  // libsndfile wants the format field zero before opening an ordinary file for reading, so values
  // left from earlier use are cleared.
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> inter(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  Planar s(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
  for (size_t n = 0; n < s[0].size(); ++n)
    for (size_t c = 0; c < s.size(); ++c) s[c][n] = inter[n * s.size() + c];
  return s;
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory unique, so tests run in parallel do not
    // overwrite or remove one another's files.
    dir = fs::temp_directory_path() /
          ("plimb-render-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Render, MonoFileAtItsOwnRateIsCompensatedForLatency) {
  // A mono file at 44100 Hz (adapter mode, latency 35) with one parameter
  // set: the output is stereo at the same rate and length, and equals the
  // processor's own output shifted by the latency.
  const int rate = 44100;
  // Must match --block below, so the direct render asks for the same block size as the command.
  const int32 block = 300;
  Planar mono{testSignal(10000, rate)[0]};
  writeWav(dir / "in.wav", mono, rate);
  std::string args = "--param plimb.flutter=0.8 --block 300 -o ";
  args.append(quoted(dir / "out.wav")).append(" ").append(quoted(dir / "in.wav"));
  RunResult r = runRender(args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("latency=35"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rate=44100 Hz"), std::string::npos) << r.out;

  SF_INFO info;
  Planar got = readWav(dir / "out.wav", info);
  // Checked before got[0] and got[1] are indexed, since readWav returns no channels when it cannot
  // open the file.
  ASSERT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, rate);
  ASSERT_EQ(got[0].size(), mono[0].size());

  auto p = makeProcessor(rate, block);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->latency(), 35u);
  // The mono signal feeds both inputs. The 35 added zeros push out the delayed tail: output frame
  // 9999 is compared with direct frame 10034, which exists only if 10035 frames go in.
  Planar in(2, mono[0]);
  for (auto& ch : in) ch.resize(ch.size() + 35, 0.0f);
  RenderResult direct = render(*p, in, {block}, [](size_t start, int32, ParameterChanges& pc) {
    // Parameter 3 gets the 0.8 that the command line gives plimb.flutter, at offset 0 of the first
    // block, so it holds from the first frame.
    if (start == 0) pc.add(3, 0, 0.8);
  });
  ASSERT_EQ(direct.failed, 0);
  for (int c = 0; c < 2; ++c)
    for (size_t n = 0; n < got[0].size(); ++n)
      ASSERT_EQ(got[c][n], direct.out[c][n + 35]) << "channel " << c << " frame " << n;
}

TEST_F(Render, BuiltInSampleAndSummary) {
  std::string args = "--seconds 0.25 --rate 96000 -o ";
  args.append(quoted(dir / "s.wav"));
  RunResult r = runRender(args);
  ASSERT_EQ(r.status, 0) << r.out;
  // 0.25 s at 96000 Hz is 24000 frames. The file must have that length too, so the 56 frames of
  // latency neither lengthen nor shorten it.
  for (const char* part : {"built-in sample", "latency=56", "frames=24000", "in.peak=", "in.rms=",
                           "out.peak=", "out.rms="})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  SF_INFO info;
  Planar got = readWav(dir / "s.wav", info);
  EXPECT_EQ(info.samplerate, 96000);
  EXPECT_EQ(info.frames, 24000);
  EXPECT_GT(energy(got), 1.0);
}

TEST_F(Render, BadArgumentsFailWithAMessage) {
  struct Case {
    std::string args;
    const char* message;
  };
  // Each message is a substring of the expected output. The block cases lie on both sides of the
  // accepted range, and 0,5 must be rejected whole instead of being read as 0.
  const Case cases[] = {
      {"--param plimb.nope=0.5", "unknown parameter"},
      {"--param flutter", "NAME=VALUE"},
      {"--param flutter=1.5", "from 0 to 1"},
      {"--param flutter=0,5", "from 0 to 1"},
      {"--block 0", "--block"},
      {"--block 20000", "--block"},
      {"--rate -1", "--rate"},
      {"--frobnicate", "unknown option"},
      {quoted(dir / "missing.wav"), "cannot read"},
      {"--rate 0.5 --seconds 1", "refused"},
  };
  for (const Case& c : cases) {
    std::string args = c.args;
    args.append(" -o ").append(quoted(dir / "x.wav"));
    RunResult r = runRender(args);
    EXPECT_NE(r.status, 0) << c.args;
    // The status alone proves little, as -1 from a failed launch also differs from 0; the message
    // shows that the tool itself turned the arguments down.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
  }
}

}  // namespace
}  // namespace plimb::bundletest
