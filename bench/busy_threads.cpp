// How busy a process's worker threads are, sampled from /proc while it runs: a worker counts as
// idle while it sleeps on a futex (waiting for work at the channel, or for a lock), and as busy
// otherwise (running, or waiting on its database or Redis socket).
//
//   busy_threads --pid PID --name THREAD_NAME [--every-ms 5]
//
// Samples until the process is gone, then prints one line: the samples taken, the mean number of
// threads of that name seen, and the mean number of them busy (over samples with any such thread).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>

namespace {

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int usage() {
  std::fprintf(stderr, "usage: busy_threads --pid PID --name THREAD_NAME [--every-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long pid = 0;
  std::string name;
  int everyMs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pid") == 0) {
      pid = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--name") == 0) {
      name = argv[i + 1];
    } else if (std::strcmp(argv[i], "--every-ms") == 0) {
      everyMs = std::atoi(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (pid <= 0 || name.empty() || everyMs <= 0 || argc % 2 == 0) {
    return usage();
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long samples = 0;
  long seen = 0;
  long busy = 0;
  for (;;) {
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
      break;
    }
    int named = 0;
    int running = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      const std::string task = tasks + "/" + entry->d_name;
      if (readLine(task + "/comm") != name) {
        continue;
      }
      ++named;
      if (readLine(task + "/wchan").find("futex") == std::string::npos) {
        ++running;
      }
    }
    ::closedir(dir);
    if (named > 0) {
      ++samples;
      seen += named;
      busy += running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  const double n = samples > 0 ? static_cast<double>(samples) : 1.0;
  std::printf("samples %ld threads %.1f busy %.1f\n", samples, static_cast<double>(seen) / n,
              static_cast<double>(busy) / n);
  return 0;
}
