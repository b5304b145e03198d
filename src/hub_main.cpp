// Entry point of the hub: every command lives in commands/hub.cpp.
#include <cstdio>

#include "commands/hub.hpp"
#include "platform/environment.hpp"
#include "support/process_exit.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  tarnwick::exitProcess(tarnwick::dispatchHub(tarnwick::platform::commandLineArguments(argc, argv)));
}
