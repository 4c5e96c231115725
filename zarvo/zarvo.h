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
