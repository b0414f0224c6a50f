/*
 * Runs loop bodies over fixed-size chunks on a crew of workers plus the calling thread. A large
 * enough loop is published under the mutex with a new generation, and then the caller and the
 * woken workers both pull chunk indices from one atomic counter until none are left. A second
 * atomic counts finished chunks, and the caller sleeps on it. Exceptions are held until the loop
 * is complete, so the body stays alive for as long as any chunk can use it.
 */
#include "kernels/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace orvanta_native::parallel {

unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // Reached off Linux or when the affinity query fails; the standard lets this call return 0
    // when the number is unknown.
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// The threads and the state of the loop they share. Chunks are claimed one at a time from a counter whose high half
// holds the loop's generation, so a thread still busy with an older loop cannot claim a chunk of a newer one.
struct Team::Crew {
    static constexpr std::uint64_t kIndexMask = 0xffffffffu;

    // Members initialise in declaration order, and these depend on it: count divides by the
    // already clamped chunk, and size is capped by count. Ten items in chunks of 4 give count 3,
    // so at most 3 threads.
    std::size_t n, chunk, count;
    unsigned size;
    double serial_below;
    bool started = false;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::uint64_t generation = 0;
    const ChunkBody *body = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex error_mutex;
    std::exception_ptr error;

    Crew(std::size_t n_, std::size_t chunk_, unsigned threads, double serial_below_)
        : n(n_),
          chunk(std::max<std::size_t>(chunk_, 1)),
          count(n_ / chunk + (n_ % chunk != 0)),
          size(static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, count)))),
          serial_below(serial_below_) {}

    ~Crew() {
        {
            // Setting the flag under the mutex keeps a worker from missing it between testing its
            // wait condition and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        for (auto &worker : workers) worker.join();
    }

    // Starts the workers once; false when none could start (the loops then run on the calling thread).
    bool start() {
        if (!started) {
            started = true;
            try {
                for (unsigned i = 1; i < size; ++i) workers.emplace_back([this] { work(); });
            } catch (...) {
                // The workers that did start take part as usual.
            }
        }
        return !workers.empty();
    }

    void work() {
        // Generations start at 1, so a worker whose thread begins after the first loop was
        // published still sees a change and joins in.
        std::uint64_t seen = 0;
        for (;;) {
            const ChunkBody *current;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || generation != seen; });
                if (stop) return;
                seen = generation;
                current = body;
            }
            drain(seen, current);
        }
    }

    void drain(std::uint64_t loop, const ChunkBody *current) {
        std::uint64_t claim = next.load();
        for (;;) {
            // This test must come before the body is dereferenced: a late worker may hold a
            // pointer to a body that no longer exists, but its claim then fails here.
            if ((claim >> 32) != loop || (claim & kIndexMask) >= count) return;
            // A failed exchange reloads claim, so the generation and the bound are checked again
            // before the next try.
            if (!next.compare_exchange_weak(claim, claim + 1)) continue;
            attempt(*current, static_cast<std::size_t>(claim & kIndexMask));
            if (done.fetch_add(1) + 1 == count) done.notify_one();
            claim = next.load();
        }
    }

    void attempt(const ChunkBody &current, std::size_t t) {
        try {
            current(t, t * chunk, std::min(n, (t + 1) * chunk));
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    }

    void run(const ChunkBody &current, double work) {
        error = nullptr;
        // The count limit keeps the index from carrying into the generation half. start() stands
        // last so that small loops never launch threads.
        if (count <= 1 || size <= 1 || work < serial_below || count > kIndexMask || !start()) {
            for (std::size_t t = 0; t < count; ++t) attempt(current, t);
        } else {
            std::uint64_t loop;
            {
                std::lock_guard<std::mutex> lock(mutex);
                body = &current;
                // Resetting is race-free because the previous loop returned only after its last
                // chunk was counted.
                done.store(0);
                loop = ++generation;
                next.store(loop << 32);
            }
            wake.notify_all();
            drain(loop, &current);
            for (std::size_t finished = done.load(); finished < count; finished = done.load()) done.wait(finished);
        }
        if (error) std::rethrow_exception(error);
    }
};

Team::Team(std::size_t n, std::size_t chunk, unsigned threads, double serial_below)
    : crew_(std::make_unique<Crew>(n, chunk, threads, serial_below)) {}

Team::~Team() = default;

std::size_t Team::chunks() const { return crew_->count; }

void Team::run(const ChunkBody &body, double work) { crew_->run(body, work); }

void Team::run(const ChunkBody &body) { crew_->run(body, static_cast<double>(crew_->n)); }

void parallel_for(std::size_t n, std::size_t chunk, unsigned threads, double serial_below, const ChunkBody &body) {
    Team(n, chunk, threads, serial_below).run(body);
}

}  // namespace orvanta_native::parallel
