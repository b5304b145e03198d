#include "platform/interrupt.hpp"

#include <csignal>

namespace tarnwick::platform {
namespace {

// The signals that end a command-line program when the user interrupts or
// the system asks it to stop.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction saved[kCount];
volatile std::sig_atomic_t pending = 0;

// May run on any thread (the resolver's own thread among them), so it only
// notes the signal; it is raised again once the deferral ends.
extern "C" void noteSignal(int signo) { pending = signo; }

}  // namespace

InterruptDeferral::InterruptDeferral() {
  pending = 0;
  struct sigaction note{};
  note.sa_handler = noteSignal;
  sigemptyset(&note.sa_mask);
  for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &note, &saved[i]);
}

InterruptDeferral::~InterruptDeferral() {
  for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved[i], nullptr);
  if (int signo = pending; signo != 0) {
    pending = 0;
    std::raise(signo);
  }
}

}  // namespace tarnwick::platform
