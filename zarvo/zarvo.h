// Zarvo: every public class of the library.
#pragma once

#include <zarvo/core/sync_object.h>
#include <zarvo/primitives/mutex.h>
