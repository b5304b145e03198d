#include "support/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwick {

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tarnwick
