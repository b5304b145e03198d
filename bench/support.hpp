// What the benchmark programs share: statistics of rounds, ending on a
// failed step, running a task to completion, a process's CPU time, and the
// files they make for the agent to show.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The median of a figure's rounds and their range.
struct Spread {
  double mid = 0, low = 0, high = 0;
};
inline Spread spread(const std::vector<double>& values) {
  return {median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}
// Per-round ratios a / b.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}
// "median (lowest-highest)", each figure in format.
inline std::string show(const Spread& s, const char* format) {
  char text[160];
  std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), s.mid, s.low, s.high);
  return text;
}

// Child processes that die() ends: it unwinds nothing, so the handles that
// would end them never run. A process is listed while an EndOnDie for it
// lives; declare the guard after the handle, so that it goes first.
inline std::vector<int>& processesEndedOnDie() {
  static std::vector<int> pids;
  return pids;
}
class EndOnDie {
 public:
  explicit EndOnDie(int pid) : pid_(pid) { processesEndedOnDie().push_back(pid); }
  ~EndOnDie() { std::erase(processesEndedOnDie(), pid_); }
  EndOnDie(const EndOnDie&) = delete;
  EndOnDie& operator=(const EndOnDie&) = delete;

 private:
  int pid_;
};

// Ends the benchmark with why, under the program's name.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  for (int pid : processesEndedOnDie()) ::kill(pid, SIGKILL);
  std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}
inline void must(Result<> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
}

// A benchmark's command line: "--name VALUE" pairs. A missing value, a
// number that is not a positive whole number, or a name that the program
// does not read ends the benchmark with why.
class Flags {
 public:
  Flags(int argc, char** argv) {
    for (int i = 1; i < argc; i += 2) {
      if (i + 1 >= argc) die(std::string(argv[i]) + " wants a value");
      given_.push_back({argv[i], argv[i + 1], false});
    }
  }

  // The value of --name, when given.
  bool text(std::string_view name, std::string& value) {
    for (auto& flag : given_) {
      if (flag.name != name) continue;
      flag.read = true;
      value = flag.value;
      return true;
    }
    return false;
  }

  template <class T>
  bool number(std::string_view name, T& value) {
    std::string given;
    if (!text(name, given)) return false;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(given.c_str(), &end, 10);
    if (given.empty() || *end != '\0' || errno != 0 || n <= 0) {
      die(std::string(name) + " takes a positive whole number, not \"" + given + "\"");
    }
    value = static_cast<T>(n);
    return true;
  }

  void refuseUnread() const {
    for (const auto& flag : given_) {
      if (!flag.read) die("unknown flag " + flag.name);
    }
  }

 private:
  struct Given {
    std::string name, value;
    bool read;
  };
  std::vector<Given> given_;
};

// A benchmark's main: readFlags(flags, settings) takes what it knows from the
// command line, then run(settings) measures; an exception ends it with its
// text.
template <class Settings, class ReadFlags>
int benchMain(int argc, char** argv, ReadFlags readFlags, int (*run)(const Settings&)) {
  Settings settings;
  Flags flags(argc, argv);
  readFlags(flags, settings);
  flags.refuseUnread();
  try {
    return run(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    return 1;
  }
}

// Runs task on context to completion, for at most limit.
inline void runTask(boost::asio::io_context& context, boost::asio::awaitable<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(300)) {
  bool done = false;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
    done = true;
    if (error) std::rethrow_exception(error);
  });
  const auto deadline = Clock::now() + limit;
  while (!done) {
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(100));
    if (Clock::now() > deadline) die("a measurement did not finish in time");
  }
}

// Seconds of CPU time (user and system) used so far, as a /proc stat file
// tells it (a process's or a thread's).
inline double cpuSecondsFromStat(const std::string& statFile) {
  std::ifstream stat(statFile);
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds of CPU time a process (all its threads) has used so far.
inline double cpuSeconds(int pid) { return cpuSecondsFromStat("/proc/" + std::to_string(pid) + "/stat"); }

// Seconds of CPU time the calling thread has used so far, counted as for a
// process.
inline double threadCpuSeconds() { return cpuSecondsFromStat("/proc/thread-self/stat"); }

// Seconds of CPU time the machine has spent busy so far, all cores
// together (user, system and interrupt time; not idle, disk waits or time
// taken by the host).
inline double machineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return static_cast<double>(user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A file of megabytes MiB of lower-case letters: a terminal passes them
// through unchanged, so every reader sees exactly the file's size.
inline void writeLetters(const std::filesystem::path& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'a');
  std::mt19937 random(7);
  for (auto& c : block) c = static_cast<char>('a' + random() % 26);
  for (std::size_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace tarnwick::bench
