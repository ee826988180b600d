// A host that tears the plug-in down from its own exit handlers: the bundle's
// statics must outlive every call a host can still make. Each case runs
// plimb-exit-host (tests/exit_host_main.cpp), which returns from main with
// processor, controller and an attached editor view still open, and checks
// that the process ends with status 0 and no signal. With the bundle's own
// web view shown in an X11 window, every helper process it started must end
// too once the host is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webview_helper_children.h"
#include "x_test_display.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Ending {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::vector<pid_t> helpers;  // the "helper <pid>" lines it printed
};

Ending runExitHost(const char* mode) {
  Ending e;
  char out[] = "/tmp/plimb-exit-host-XXXXXX";
  const int outFd = ::mkstemp(out);
  if (outFd < 0) return e;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  const char* argv[] = {PLIMB_EXIT_HOST, mode, nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, PLIMB_EXIT_HOST, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  int raw = 0;
  if (spawned == 0 && waitpid(pid, &raw, 0) == pid) {
    if (WIFEXITED(raw)) {
      e.exited = true;
      e.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      e.signal = WTERMSIG(raw);
    }
  }
  // Other lines (from the web engine, which shares the output) are passed over.
  std::ifstream printed(out);
  std::string line;
  int helper = 0;
  while (std::getline(printed, line))
    if (std::sscanf(line.c_str(), "helper %d", &helper) == 1) e.helpers.push_back(static_cast<pid_t>(helper));
  std::remove(out);
  return e;
}

void expectCleanEnd(const Ending& e) {
  EXPECT_EQ(e.signal, 0) << "killed by " << (e.signal != 0 ? strsignal(e.signal) : "");
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
}

// What the exit host left running: children other than an X server this
// program started (orphans come to this program, see below). Ended ones are
// collected on the way; one whose main thread has ended while others still
// run reads as a zombie but cannot be collected yet, and counts as running.
std::vector<pid_t> strayChildren() {
  std::vector<pid_t> found;
  for (const norve::ChildProcess& p : norve::childProcesses()) {
    if (p.name == "Xvfb" && p.state != 'Z') continue;
    if (p.state != 'Z' || ::waitpid(p.pid, nullptr, WNOHANG) != p.pid) found.push_back(p.pid);
  }
  return found;
}

TEST(HostExit, TeardownFromTheHostsExitHandlersEndsCleanly) {
  for (const char* mode : {"global", "atexit"}) {
    SCOPED_TRACE(mode);
    expectCleanEnd(runExitHost(mode));
  }
}

TEST(HostExit, TeardownWithTheEditorShownEndsCleanlyAndLeavesNoHelper) {
  norve::TestDisplay display;
  if (display.display().empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "no X display and no Xvfb to start one";
    GTEST_SKIP() << "no X display and no Xvfb to start one";
  }
  // Whatever the exit host leaves running is handed to this program when
  // it ends, so it can be seen, waited for and, failing that, ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* mode;
    size_t helpers;  // one shows the page at start, another the page shown again at exit
  };
  const Case cases[] = {
      {"window-global", 2}, {"window-atexit", 2}, {"window-unremoved", 1}, {"window-stuck-helper", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Ending e = runExitHost(c.mode);
    expectCleanEnd(e);
    EXPECT_EQ(e.helpers.size(), c.helpers);
    // Every helper, and whatever it started, ends once the host has gone:
    // asked to quit and its channel closed, or, one that hangs, with the host.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<pid_t> left;
    while (!(left = strayChildren()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::ostringstream pids;
    for (pid_t p : left) pids << ' ' << p;
    EXPECT_TRUE(left.empty()) << "still running after the host ended:" << pids.str();
    // Whatever stayed is ended here, and then what it started in turn.
    for (int round = 0; round < 100 && !left.empty(); ++round, left = strayChildren()) {
      for (pid_t p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace
