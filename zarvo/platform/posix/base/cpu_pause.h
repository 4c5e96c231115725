// The CPU's spin-wait hint, for the layer's short busy waits (a layer lock
// before it sleeps, a woken competitor between its tries): it lets the
// sibling hyperthread run and saves power while the loop re-reads a word.
#pragma once

namespace zarvo_posix {

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace zarvo_posix
