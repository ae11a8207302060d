// The allocator settings of a process that runs all day and sees bursts (the
// session agent, with its ink router): what a burst used goes back to the
// system once it is freed, instead of staying with the threads that used it.
#pragma once

namespace OrvexSystem {

// Pins glibc's mmap and trim thresholds at their defaults (128 KiB), early in
// main, before any thread starts. Left alone, glibc raises both whenever a
// block it had mmapped is freed (to that block's size and twice it, up to
// 32 and 64 MiB): from then on blocks that large come from the threads'
// arenas, and the free top of a thread's arena goes back to the system only
// past the raised trim threshold; malloc_trim gives back only the main
// arena's top. Setting either threshold turns that adjustment off.
void PinAllocatorThresholds();

} // namespace OrvexSystem
