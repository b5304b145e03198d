// Holding back Ctrl-C and termination requests while a step that must not
// be cut short runs (the login's configuration save): a request that
// arrives meanwhile ends the process as soon as the step is over.
#pragma once

namespace tarnwick::platform {

class InterruptDeferral {
 public:
  InterruptDeferral();
  // Restores the previous handling; a deferred request then takes effect.
  ~InterruptDeferral();
  InterruptDeferral(const InterruptDeferral&) = delete;
  InterruptDeferral& operator=(const InterruptDeferral&) = delete;
};

}  // namespace tarnwick::platform
