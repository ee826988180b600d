// For tests of the web-view helper: this test program's children, and the
// helper programs among them that are still alive (children named
// plimb-webview, zombies left out).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace norve {

// A child of this program as /proc lists it.
struct ChildProcess {
  pid_t pid = 0;
  char state = 0;  // 'Z' a zombie
  std::string name;
};

// This program's children, zombies included.
inline std::vector<ChildProcess> childProcesses() {
  std::vector<ChildProcess> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ChildProcess child;
    child.pid = pid;
    child.name = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &child.state, &ppid) == 2 && ppid == ::getpid())
      found.push_back(child);
  }
  ::closedir(proc);
  return found;
}

inline std::vector<pid_t> liveHelperChildren() {
  std::vector<pid_t> found;
  for (const ChildProcess& child : childProcesses()) {
    if (child.name == "plimb-webview" && child.state != 'Z') found.push_back(child.pid);
  }
  return found;
}

}  // namespace norve
