#include "korvane/capture/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::capture {
namespace {

struct Job {
  const std::function<void(std::size_t, std::size_t)>* work;
  std::size_t count;
  std::size_t runs;
  std::atomic<std::size_t> next{0};
  std::size_t helpers = 0;  // pool threads inside this job; guarded by the pool's mutex

  // Works runs until none is left.
  void drain() {
    for (std::size_t i = next.fetch_add(1); i < runs; i = next.fetch_add(1)) {
      (*work)(i * count / runs, (i + 1) * count / runs);
    }
  }
};

class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      // A thread that cannot start leaves fewer helpers; the caller still does all the work.
      try {
        std::thread t([this] { serve(); });
        pthread_setname_np(t.native_handle(), "korvane-pool");
        t.detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  unsigned threads() const { return threads_; }

  void run(Job& job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    work_.notify_all();
    job.drain();
    std::unique_lock lock(mutex_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
    done_.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->next.load() >= job->runs) {
        jobs_.pop_front();
        continue;
      }
      ++job->helpers;
      lock.unlock();
      job->drain();
      lock.lock();
      if (--job->helpers == 0) done_.notify_all();
    }
  }

  unsigned threads_ = 0;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job*> jobs_;
};

Pool& pool() {
  // Lives until the process ends; its threads never finish.
  static Pool* const instance = new Pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return *instance;
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  Pool& p = pool();
  // A few runs per thread even out uneven rows; tiny ranges are not worth a hand-over.
  const std::size_t runs = std::min<std::size_t>(count, 4 * (p.threads() + 1));
  if (runs < 2 || p.threads() == 0) {
    work(0, count);
    return;
  }
  Job job{.work = &work, .count = count, .runs = runs};
  p.run(job);
}

}  // namespace korvane::capture
