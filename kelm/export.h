// KELM_API marks what the kelm string library exports.
#pragma once

#include <kelm/library_build.h>

#if defined(KELM_STATIC)
#define KELM_API
#elif KELM_WINDOWS_DLL
#if defined(KELM_BUILDING)
#define KELM_API __declspec(dllexport)
#else
#define KELM_API __declspec(dllimport)
#endif
#else
#define KELM_API __attribute__((visibility("default")))
#endif
