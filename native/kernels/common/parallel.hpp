// The kernels' one parallel-for: a loop over [0, n) cut into chunks of a fixed size and shared by a capped number of
// std::threads, the calling thread included. Plain C++, no Python.
//
// The cut depends only on n and the chunk size, never on the thread count, so a kernel that keeps one partial result
// per chunk and combines them in chunk order gives the same bits whoever ran each chunk. A loop smaller than the
// caller's threshold, or given one thread, runs on the calling thread. An exception thrown by any chunk (on any
// thread) stops nothing else; once every chunk has run, the first one caught is thrown again on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace orvanta_native::parallel {

// Threads this process may run on (its CPU affinity where the system tells it), at least 1: the kernels' default
// when the caller does not say.
unsigned available_cores();

// body(t, begin, end): chunk t, items [begin, end).
using ChunkBody = std::function<void(std::size_t, std::size_t, std::size_t)>;

// Threads kept for several loops over the same [0, n) (the steps of an iterative kernel). They start at the first
// loop that is large enough to need them and are joined when the team ends; a smaller loop runs on the calling
// thread alone, so a small job never pays for starting them. Workers that wake late find the loop done: the calling
// thread waits for the chunks, not for the threads. Not for use by two threads at once.
class Team {
public:
    // Up to `threads` threads (the calling one included; never more than there are chunks) for loops over [0, n) in
    // chunks of `chunk` items (0 counts as 1). A loop whose work is below `serial_below` runs on the calling thread.
    Team(std::size_t n, std::size_t chunk, unsigned threads, double serial_below = 0.0);
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    std::size_t chunks() const;

    // Runs body for every chunk; `work` is the loop's size in the unit of `serial_below` (for instance multiply-adds).
    // Returns when every chunk has run, throwing the first exception any of them threw.
    void run(const ChunkBody &body, double work);
    // The same with the item count as the work.
    void run(const ChunkBody &body);

private:
    struct Crew;
    std::unique_ptr<Crew> crew_;
};

// One loop: body for every chunk of [0, n), on a team that ends with it (its threads are joined before this returns
// or throws). Serial when n is below `serial_below`.
void parallel_for(std::size_t n, std::size_t chunk, unsigned threads, double serial_below, const ChunkBody &body);

}  // namespace orvanta_native::parallel
