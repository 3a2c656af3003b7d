#pragma once
// CPU work split into independent pieces and run side by side on the blocking pool (the
// verification of a long memory log, the Worlds of one unlock). The calling thread takes pieces
// too and returns once every piece has run, so this blocks: call it from a blocking job or a
// plain thread, never from an I/O thread.
//
// Helpers only ever take pieces nobody has started, and the caller never waits for a helper
// that has not begun one: a busy pool slows the work down but cannot stall it, even when the
// caller is itself a job on that pool.
#include <cstddef>
#include <functional>

namespace dozez::runtime {

// The threads worth giving CPU work: the CPUs this process may use (allowed_cpus).
unsigned cpu_threads();

// Runs piece(0) to piece(count - 1), each once, on up to `threads` threads counting the caller.
// After a piece throws, pieces not yet started are skipped; the first exception is rethrown here
// once every started piece has ended.
void run_pieces(std::size_t count, unsigned threads,
                const std::function<void(std::size_t)>& piece);

}  // namespace dozez::runtime
