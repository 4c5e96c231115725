// SHA-256, for turning object names into fixed-length segment names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo_posix {

void sha256(const void* data, size_t length, uint8_t digest[32]);

}  // namespace zarvo_posix
