// For tests that need an X display: the one in $DISPLAY when it answers (the
// test command starts one Xvfb for the whole run), else a private Xvfb
// started for the test program. $DISPLAY is set to the display in use.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

extern char** environ;

namespace norve {

class TestDisplay {
 public:
  TestDisplay() {
    const char* given = std::getenv("DISPLAY");
    if (given != nullptr && given[0] != '\0' && answers(given)) {
      display_ = given;
      return;
    }
    startPrivate();
    if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~TestDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  // "" when there is none.
  const std::string& display() const { return display_; }

 public:
  // Opens the display, trying again for a few seconds while a busy server
  // refuses; null when it never answers.
  static Display* open(const std::string& name) {
    for (int tries = 0; tries < 100; ++tries) {
      if (Display* d = XOpenDisplay(name.c_str())) return d;
      ::usleep(50000);
    }
    return nullptr;
  }

 private:
  // A busy server refuses connections it cannot accept in time (its listen
  // queue is short), so a refusal is tried again for a few seconds.
  static bool answers(const std::string& name) {
    Display* d = open(name);
    if (d == nullptr) return false;
    XCloseDisplay(d);
    return true;
  }

  void startPrivate() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fdText = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    std::string name;
    if (pid_ > 0 && ::poll(&p, 1, 20000) == 1) {
      ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
      if (n > 0) {
        name.assign(1, ':');
        name.append(buf, static_cast<size_t>(n - (buf[n - 1] == '\n' ? 1 : 0)));
      }
    }
    ::close(fds[0]);
    if (!name.empty() && answers(name)) display_ = name;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace norve
