// The "attach" command: this program as a terminal client of another
// machine on the same account, through the backend's client relay.
#pragma once

#include <string>

#include "attach/handshake.hpp"

namespace tarnwick {

// Checks the login, lists the account's machines, picks the target by
// selector (empty: the numbered picker) and attaches to it. Returns only
// when the attach ended cleanly, having said how (unless reconnecting is
// off); on any failure prints why on standard error and ends the process
// with status 1.
void runAttach(const std::string& selector, AttachOptions options = {});

}  // namespace tarnwick
