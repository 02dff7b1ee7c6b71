// A small data-parallel pool for splitting one piece of work (the row copies of a frame) over the
// machine's cores. The caller works too and returns only when every part is done. A `Task` hands
// one piece of work to a worker while the caller goes on with something else.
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
    struct Job {
        const std::function<void(std::size_t, std::size_t)>* part = nullptr;
        std::size_t count = 0;
        std::size_t partSize = 0;
        std::size_t parts = 0;
        std::size_t claimed = 0; // parts handed out
        std::size_t done = 0;    // parts finished
    };

public:
    // One piece of work running in the background. Waiting for it runs it on the waiting thread
    // if no worker has picked it up yet, so a busy pool never stalls the caller. Destroying a task
    // waits for it.
    class Task {
    public:
        Task() = default;
        ~Task() { wait(); }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        // Returns once the work has run; at once when nothing was started.
        void wait() noexcept;
        bool started() const { return pool_ != nullptr; }

    private:
        friend class WorkerPool;
        WorkerPool* pool_ = nullptr;
        Job job_;
    };

    // `workers` threads named `name` + "-" + index. Zero workers: everything runs on the caller.
    WorkerPool(unsigned workers, std::string name);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls `part(begin, end)` for consecutive ranges that together cover [0, count), in parallel,
    // and returns when all have run. Safe to call from several threads at once.
    void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part);

    // Starts `work(0, 1)` on a worker and returns at once; `task` must not be running already.
    // `work` must stay alive until the task has been waited for. Allocates nothing; with no workers
    // the work runs here and now.
    void start(Task& task, const std::function<void(std::size_t, std::size_t)>& work) noexcept;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // The process's pool for row copies: one worker per core beyond the caller's own, at most 7.
    static WorkerPool& shared();

private:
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
