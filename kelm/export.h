// KELM_API marks what the kelm string library exports.
#pragma once

#if defined(KELM_STATIC)
#define KELM_API
#elif defined(_WIN32)
#if defined(KELM_BUILDING)
#define KELM_API __declspec(dllexport)
#else
#define KELM_API __declspec(dllimport)
#endif
#else
#define KELM_API __attribute__((visibility("default")))
#endif
