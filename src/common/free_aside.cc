#include "common/free_aside.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/quiet_threads.h"

namespace morvane {

void merge_freed_blocks() noexcept {
  // An allocation this large merges the freed small blocks first; it is
  // below the size the library maps apart, so it is served from the heap.
  constexpr size_t kLarge = 96 * 1024;
  void* volatile block = std::malloc(kLarge);
  std::free(block);
}

namespace free_aside_detail {

namespace {

// Boxes waiting, pushed at the head; the thread takes the whole list at once.
// Never destroyed: the thread may still be freeing while the process exits.
struct Queue {
  std::atomic<Box*> head{nullptr};
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> freed{0};
  // Whether a thread is freeing. It ends once the queue is empty, so that
  // the process does not keep a thread of the module's own (a caller that
  // forks later would fork a process with threads).
  std::atomic<bool> running{false};
  // The process the queue belongs to: a child made by fork drops what its
  // parent had queued and starts a queue of its own.
  pid_t owner = 0;
};

std::atomic<Queue*> g_queue{nullptr};

void free_list(Box* box, Queue& q) {
  while (box) {
    Box* next = box->next;
    delete box;
    box = next;
    q.freed.fetch_add(1, std::memory_order_release);
  }
  q.freed.notify_all();
}

void run(Queue* q) {
  for (;;) {
    free_list(q->head.exchange(nullptr, std::memory_order_acquire), *q);
    // A box queued after the flag is cleared finds no thread and starts
    // one; a box queued before it is seen here.
    q->running.store(false);
    if (!q->head.load()) return;
    if (q->running.exchange(true)) return;
  }
}

Queue* queue_of_this_process() {
  const pid_t me = getpid();
  Queue* q = g_queue.load(std::memory_order_acquire);
  if (q && q->owner == me) return q;
  static std::mutex& starting = *new std::mutex;
  std::lock_guard lock(starting);
  q = g_queue.load(std::memory_order_acquire);
  if (q && q->owner == me) return q;
  // A queue left by the parent process (and what it held) is dropped with
  // the thread it had.
  q = new (std::nothrow) Queue;
  if (!q) return nullptr;
  q->owner = me;
  g_queue.store(q, std::memory_order_release);
  return q;
}

}  // namespace

void hand_over(Box* box) noexcept {
  Queue* q = queue_of_this_process();
  if (!q) {
    delete box;
    return;
  }
  q->queued.fetch_add(1, std::memory_order_relaxed);
  Box* head = q->head.load(std::memory_order_relaxed);
  do {
    box->next = head;
  } while (!q->head.compare_exchange_weak(head, box));
  if (q->running.exchange(true)) return;
  try {
    const SignalsBlocked blocked;
    std::thread(run, q).detach();
  } catch (...) {
    // No thread to be had: what is queued is freed here.
    q->running.store(false);
    free_list(q->head.exchange(nullptr, std::memory_order_acquire), *q);
  }
}

}  // namespace free_aside_detail

void wait_for_freed_aside() {
  using free_aside_detail::g_queue;
  free_aside_detail::Queue* q = g_queue.load(std::memory_order_acquire);
  if (!q || q->owner != getpid()) return;
  const uint64_t target = q->queued.load(std::memory_order_relaxed);
  for (uint64_t done = q->freed.load(std::memory_order_acquire); done < target;
       done = q->freed.load(std::memory_order_acquire))
    q->freed.wait(done, std::memory_order_acquire);
}

}  // namespace morvane
