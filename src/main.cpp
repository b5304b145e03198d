// Entry point of the agent: every command lives in commands/.
#include <cstdio>

#include "commands/agent.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "support/process_exit.hpp"

int main(int argc, char** argv) {
  // Standard error unbuffered, as C has it; Microsoft's C runtime otherwise
  // buffers it whenever it is not a console, and log lines would wait.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  tarnwick::platform::writeStandardStreamsAsBytes();
  tarnwick::exitProcess(tarnwick::dispatchAgent(tarnwick::platform::commandLineArguments(argc, argv)));
}
