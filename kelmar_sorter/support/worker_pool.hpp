// A small pool of worker threads for batches of independent jobs whose results the caller takes
// in completion order, on its own thread (progress events, dropping failures). Each job's
// exception is carried to the caller with its result slot. The pool is used by one calling
// thread; jobs may run on any worker. Destruction waits for running jobs and drops unstarted ones.
// Result must be default-constructible and movable.
//
//   CompletionPool<int> pool(8, jobs.size(), [&](std::size_t i) { return work(jobs[i]); });
//   while (auto done = pool.next()) { if (done->error) ...; else use(done->index, done->value); }
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelmar_sorter {

// The cores this process may use (at least one).
inline std::size_t machine_cores() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Threads for jobs that keep a core busy (hashing, decoding): one per core, at most `cap` and
// at most `job_count`, at least one. More threads than cores only add switching and memory.
inline std::size_t cpu_pool_size(std::size_t cap, std::size_t job_count) {
  return std::max<std::size_t>(1, std::min({cap, job_count, machine_cores()}));
}

// Threads for jobs that mostly wait on the disk or the network (copies, downloads): two per
// core, so that the cores stay busy while some workers wait; at most `cap` and `job_count`.
inline std::size_t io_pool_size(std::size_t cap, std::size_t job_count) {
  return std::max<std::size_t>(1, std::min({cap, job_count, 2 * machine_cores()}));
}

template <class Result>
class CompletionPool {
 public:
  struct Completed {
    std::size_t index = 0;
    Result value{};  // default-constructed when the job failed
    std::exception_ptr error;
    // The value, or the job's exception rethrown.
    Result& get() {
      if (error) std::rethrow_exception(error);
      return value;
    }
  };

  // Starts min(max_threads, job_count) workers (at least one when there are jobs) that run
  // job(0) … job(job_count − 1), claiming indexes in order.
  CompletionPool(std::size_t max_threads, std::size_t job_count, std::function<Result(std::size_t)> job)
      : job_(std::move(job)), count_(job_count) {
    const std::size_t threads = std::min(std::max<std::size_t>(max_threads, 1), job_count);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }

  ~CompletionPool() {
    {
      std::lock_guard lock(mutex_);
      next_job_ = count_;  // nothing new starts
    }
    for (auto& worker : workers_) worker.join();
  }

  CompletionPool(const CompletionPool&) = delete;
  CompletionPool& operator=(const CompletionPool&) = delete;

  // The next finished job, waiting for one; none once every job has been handed out.
  std::optional<Completed> next() {
    std::unique_lock lock(mutex_);
    if (handed_ == count_) return std::nullopt;
    done_cv_.wait(lock, [this] { return !finished_.empty(); });
    Completed item = std::move(finished_.front());
    finished_.pop_front();
    ++handed_;
    return item;
  }

 private:
  void run() {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        if (next_job_ >= count_) return;
        index = next_job_++;
      }
      Completed item;
      item.index = index;
      try {
        item.value = job_(index);
      } catch (...) {
        item.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        finished_.push_back(std::move(item));
      }
      done_cv_.notify_one();
    }
  }

  std::function<Result(std::size_t)> job_;
  const std::size_t count_;
  std::mutex mutex_;  // guards next_job_, finished_, handed_
  std::condition_variable done_cv_;
  std::size_t next_job_ = 0;
  std::size_t handed_ = 0;
  std::deque<Completed> finished_;
  std::vector<std::thread> workers_;
};

// Runs job(i) for every i on up to `max_threads` threads and calls `finished(i)` on this thread
// in completion order. Every job runs to its end, also after a failure; the first failure (of a
// job or of `finished`) is raised then, and no further `finished` calls follow it.
inline void run_every_job(std::size_t max_threads, std::size_t count, const std::function<void(std::size_t)>& job,
                          const std::function<void(std::size_t)>& finished) {
  CompletionPool<bool> pool(max_threads, count, [&](std::size_t i) {
    job(i);
    return true;
  });
  std::exception_ptr first;
  while (auto done = pool.next()) {
    if (first) continue;
    try {
      finished(done->index);
    } catch (...) {
      first = std::current_exception();
      continue;
    }
    if (done->error) first = done->error;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace kelmar_sorter
