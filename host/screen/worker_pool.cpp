#include "screen/worker_pool.h"

#include "screen/thread_name.h"

#include <algorithm>

namespace kelvra {

WorkerPool::WorkerPool(unsigned workers, std::string name) : name_(std::move(name)) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i] { workerLoop(i); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(
        [] {
            const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
            return std::min(cores - 1, 7U);
        }(),
        "screen-rows");
    return pool;
}

// Claims the next part of the oldest job and runs it with the lock released. False when idle.
bool WorkerPool::runOnePart(std::unique_lock<std::mutex>& lock) {
    if (jobs_.empty()) return false;
    Job* job = jobs_.front();
    const std::size_t index = job->claimed++;
    if (job->claimed == job->parts) jobs_.pop_front();
    const std::size_t begin = index * job->partSize;
    const std::size_t end = std::min(job->count, begin + job->partSize);
    lock.unlock();
    (*job->part)(begin, end);
    lock.lock();
    if (++job->done == job->parts) finished_.notify_all();
    return true;
}

void WorkerPool::workerLoop(unsigned index) {
    setCurrentThreadName(name_ + "-" + std::to_string(index));
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        runOnePart(lock);
    }
}

void WorkerPool::parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& part) {
    if (count == 0) return;
    const std::size_t hands = threads_.size() + 1;
    if (hands == 1 || count == 1) {
        part(0, count);
        return;
    }
    // Twice as many parts as hands evens out a worker that starts late.
    Job job;
    job.part = &part;
    job.count = count;
    job.partSize = std::max<std::size_t>(1, (count + 2 * hands - 1) / (2 * hands));
    job.parts = (count + job.partSize - 1) / job.partSize;

    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    // Help with our own job (and any other queued before it) until all of ours is handed out.
    while (job.claimed < job.parts && runOnePart(lock)) {}
    finished_.wait(lock, [&job] { return job.done == job.parts; });
}

void WorkerPool::start(Task& task, const std::function<void(std::size_t, std::size_t)>& work) noexcept {
    if (threads_.empty()) {
        work(0, 1);
        return;
    }
    task.pool_ = this;
    task.job_ = Job{&work, 1, 1, 1, 0, 0};
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&task.job_);
    }
    wake_.notify_one();
}

void WorkerPool::Task::wait() noexcept {
    if (pool_ == nullptr) return;
    WorkerPool& pool = *pool_;
    std::unique_lock lock(pool.mutex_);
    if (job_.claimed == 0) {
        // Still queued: take it back and run it here rather than wait for a busy worker.
        job_.claimed = 1;
        pool.jobs_.erase(std::find(pool.jobs_.begin(), pool.jobs_.end(), &job_));
        lock.unlock();
        (*job_.part)(0, 1);
        lock.lock();
        job_.done = 1;
    }
    pool.finished_.wait(lock, [this] { return job_.done == job_.parts; });
    pool_ = nullptr;
}

} // namespace kelvra
