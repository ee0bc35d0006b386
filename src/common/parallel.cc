#include "common/parallel.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/quiet_threads.h"

namespace morvane {

namespace {

// One parallel_workers call: its body and the parts not yet ended.
struct Call {
  const std::function<void(size_t)>* body;
  size_t left;
  std::exception_ptr failure;
};

struct Part {
  Call* call;
  size_t worker;
};

// Threads that take queued parts. A thread waiting for its call's parts
// takes queued parts too (any call's), so a part that splits its own loop
// never waits for a thread that is itself waiting.
class Pool {
 public:
  explicit Pool(size_t threads) {
    threads_.reserve(threads);
    const SignalsBlocked blocked;
    try {
      for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { serve(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pool() { stop(); }

  void run(size_t workers, const std::function<void(size_t)>& body) {
    Call call{&body, workers, nullptr};
    size_t queued = 0;
    try {
      std::lock_guard lock(mu_);
      for (; queued + 1 < workers; ++queued) queue_.push_back({&call, queued});
    } catch (const std::bad_alloc&) {
      // The parts not queued run here.
    }
    changed_.notify_all();
    for (size_t w = queued; w < workers; ++w) run_part({&call, w});
    std::unique_lock lock(mu_);
    while (call.left > 0) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const Part part = queue_.front();
      queue_.pop_front();
      lock.unlock();
      run_part(part);
      lock.lock();
    }
    if (call.failure) std::rethrow_exception(call.failure);
  }

 private:
  void run_part(const Part& part) {
    std::exception_ptr failure;
    try {
      (*part.call->body)(part.worker);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      if (failure && !part.call->failure) part.call->failure = failure;
      --part.call->left;
    }
    changed_.notify_all();
  }

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const Part part = queue_.front();
      queue_.pop_front();
      lock.unlock();
      run_part(part);
      lock.lock();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::mutex mu_;
  std::condition_variable changed_;  // a part queued or ended, or stopping
  std::deque<Part> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::mutex kept_mu;
std::shared_ptr<Pool> kept_pool;
size_t kept_users = 0;

}  // namespace

KeptThreads::KeptThreads(size_t threads) {
  std::lock_guard lock(kept_mu);
  if (kept_users == 0) {
    try {
      if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
      kept_pool = std::make_shared<Pool>(threads);
    } catch (const std::exception&) {
      // No threads to keep: each split starts its own, as without a pool.
    }
  }
  ++kept_users;
}

KeptThreads::~KeptThreads() {
  std::shared_ptr<Pool> last;
  {
    std::lock_guard lock(kept_mu);
    if (--kept_users == 0) last = std::move(kept_pool);
  }
  // Joined here, outside the lock; a call still running holds its own share.
}

namespace parallel_detail {

bool run_on_kept_threads(size_t workers, const std::function<void(size_t)>& body) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(kept_mu);
    pool = kept_pool;
  }
  if (!pool) return false;
  pool->run(workers, body);
  return true;
}

}  // namespace parallel_detail

}  // namespace morvane
