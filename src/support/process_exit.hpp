// The one way the program ends itself, whatever command ran.
#pragma once

namespace tarnwick {

// Flushes standard output and standard error, then ends the process with
// status at once, without running static destructors or exit handlers.
//
// Those destructors would tear down process-wide objects (the io context,
// the blocking pool, the shared HTTP client) while other threads may still
// be inside them: pool threads finishing a task, the system's HTTP and timer
// threads (WinHTTP's and Asio's on Windows). Destroying them under those
// threads crashed or hung the process after its last line was written, and
// nothing they would do at exit is needed: files are complete when their
// writes return, and the system closes every handle.
[[noreturn]] void exitProcess(int status);

}  // namespace tarnwick
