// Helpers shared by the Windows process and pseudo console code. Windows only;
// included by *_windows.cpp files and nothing else.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnwick::win {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, as "context: text" when context is given.
Error lastError(DWORD code, std::string_view context = {});

// The Windows handle of a running std::thread (to wait on it or cancel its
// blocking I/O); the thread keeps owning it.
HANDLE threadHandle(std::thread& thread);

// The full path of program: as it is when it has a directory part (and exists),
// otherwise found with SearchPathW over the PATH directories (".exe" added when
// the name has no extension).
std::optional<std::wstring> resolveProgram(std::string_view program);

// One command line from argv by the standard quoting rules (those that
// CommandLineToArgvW and the C runtime undo).
std::wstring composeCommandLine(const std::vector<std::string>& argv);

// A new job object; with killOnClose every process in it ends when the last
// handle to the job is closed. Null when the system refuses one.
HANDLE createJob(bool killOnClose);

// How a program gets into its job: named in the start attributes
// (PROC_THREAD_ATTRIBUTE_JOB_LIST), so it never runs outside the job, or,
// where the system does not take that attribute, started suspended and
// assigned before its first instruction runs.
enum class JobPlacement { AtCreation, AssignWhileSuspended };

// Adds the job to attrs (which must have room for it) when the system takes
// PROC_THREAD_ATTRIBUTE_JOB_LIST; says which placement the start must use.
// The job handle must stay valid until the process has been created.
JobPlacement placeInJob(LPPROC_THREAD_ATTRIBUTE_LIST attrs, HANDLE* job);

// After CreateProcessW: for AssignWhileSuspended (the process was created
// with CREATE_SUSPENDED) assigns it to the job; then lets its thread run.
// False when the assignment failed (the process is then still suspended).
bool finishJobPlacement(JobPlacement placement, HANDLE job, const PROCESS_INFORMATION& pi);

}  // namespace tarnwick::win
