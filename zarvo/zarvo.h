// Zarvo: every public class of the library.
#pragma once

#include <zarvo/version.h>
#include <zarvo/core/sync_object.h>
#include <zarvo/primitives/mutex.h>
#include <zarvo/primitives/critical_section.h>
#include <zarvo/primitives/event.h>
#include <zarvo/primitives/semaphore.h>
#include <zarvo/primitives/read_write_section.h>
#include <zarvo/primitives/condition.h>
#include <zarvo/guards/guard.h>
#include <zarvo/guards/read_guard.h>
#include <zarvo/time/date_time.h>
#include <zarvo/thread/thread.h>
#include <zarvo/thread/synchronized_thread.h>

// The Win32 types, constants and operations of the back end, which code
// written for Windows expects beside the classes; ZARVO_NO_WIN32_NAMES keeps
// them out (the classes then need only the names in namespace zarvo).
#ifndef ZARVO_NO_WIN32_NAMES
#include <zarvo/platform/win32_calls.h>
#endif
