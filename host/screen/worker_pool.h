// A small data-parallel pool for splitting one piece of work (the row copies of a frame) over the
// machine's cores. The caller works too and returns only when every part is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra {

class WorkerPool {
public:
    // `workers` threads named `name` + "-" + index. Zero workers: everything runs on the caller.
    WorkerPool(unsigned workers, std::string name);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls `part(begin, end)` for consecutive ranges that together cover [0, count), in parallel,
    // and returns when all have run. Safe to call from several threads at once.
    void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part);

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // The process's pool for row copies: one worker per core beyond the caller's own, at most 7.
    static WorkerPool& shared();

private:
    struct Job;
    bool runOnePart(std::unique_lock<std::mutex>& lock);
    void workerLoop(unsigned index);

    std::mutex mutex_; // guards jobs_, stopping_ and every Job's counters; never held while a part runs
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::string name_;
    std::vector<std::thread> threads_;
};

} // namespace kelvra
