// The process-wide worker pool. Each worker sleeps on its own condition
// variable and runs one task at a time; idle workers sit on a stack, and a
// count of idle tokens says how many an invocation may take off it without
// looking, so the stack never has to be searched or waited on.
#include "core/kavro_tflite_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

enum : int32_t {
  THREAD_CORE_IDLE = 0,
  THREAD_CORE_RUN = 1,
  THREAD_CORE_EXIT = 2,
};

struct thread_core_t {
  kavro_thread_task func = nullptr;
  void* arg = nullptr;
  // Changed and waited on under `mutex`; atomic so that a look without the
  // lock is still a defined read.
  std::atomic<int32_t> state{THREAD_CORE_IDLE};
  std::mutex mutex;
  std::condition_variable cond;
  std::thread thread;
  thread_core_t* next = nullptr;  // idle stack link, guarded by the stack's mutex
};

}  // namespace

int32_t kavroTFLite_workerCountFor(uint32_t hardware_threads) {
  // The platform may report 0 when it cannot tell; one worker still lets the
  // kernels split their work the same way everywhere.
  if (hardware_threads == 0) return 1;
  if (hardware_threads > KAVRO_MAX_THREADS) return KAVRO_MAX_THREADS;
  return static_cast<int32_t>(hardware_threads);
}

static const int32_t kavroTFLite_num_threads = kavroTFLite_workerCountFor(std::thread::hardware_concurrency());

// Acquire and release are serialised by this mutex, so the workers are started
// and joined by exactly one thread at a time.
static std::mutex kavroTFLite_acquire_mutex;
static std::condition_variable kavroTFLite_acquire_cond;
static int32_t kavroTFLite_acquire_count = 0;
static int32_t kavroTFLite_thread_pool_available = 0;

// The idle stack sits behind a mutex rather than a lock-free head: a popped
// worker may be pushed back by another invoker before a slow pop finishes,
// which a plain compare-and-swap on the head would not notice.
static std::mutex kavroTFLite_idle_mutex;
static thread_core_t* kavroTFLite_idle_head = nullptr;

// Tokens: never more than the workers on the idle stack, since they are taken
// before a pop and given back after the push. Every change a waiter could be
// waiting for (tokens given back, a worker set started or stopped) is made
// under the wait mutex, so a waiter that checked under it cannot miss the
// wake-up; only taking tokens happens outside it.
static std::mutex kavroTFLite_wait_mutex;
static std::condition_variable kavroTFLite_wait_cond;
static std::atomic<int32_t> kavroTFLite_idle_count{0};
static std::atomic<int32_t> kavroTFLite_started_workers{0};

int32_t kavroTFLite_getNumThreads(void) { return kavroTFLite_num_threads; }

static void kavroTFLite_pushIdle(thread_core_t* core) noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_idle_mutex);
  core->next = kavroTFLite_idle_head;
  kavroTFLite_idle_head = core;
}

static thread_core_t* kavroTFLite_popIdle() noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_idle_mutex);
  thread_core_t* core = kavroTFLite_idle_head;
  if (core != nullptr) {
    kavroTFLite_idle_head = core->next;
    core->next = nullptr;
  }
  return core;
}

static void kavroTFLite_workerLoop(thread_core_t* core) noexcept {
  std::unique_lock<std::mutex> lock(core->mutex);
  for (;;) {
    const int32_t state = core->state.load();
    if (state == THREAD_CORE_IDLE) {
      core->cond.wait(lock);
    } else if (state == THREAD_CORE_RUN) {
      core->func(core->arg);
      core->state.store(THREAD_CORE_IDLE);
      core->cond.notify_all();
    } else {
      return;
    }
  }
}

// Takes up to `wanted` idle tokens, never more than there are workers, so that
// a large count runs in rounds instead of waiting for workers that do not
// exist. Returns 0 when there are no workers at all.
static int32_t kavroTFLite_claimIdleWorkers(int32_t wanted) noexcept {
  for (;;) {
    const int32_t started = kavroTFLite_started_workers.load();
    if (started == 0) return 0;
    const int32_t take = wanted < started ? wanted : started;
    int32_t idle = kavroTFLite_idle_count.load();
    while (idle >= take) {
      if (kavroTFLite_idle_count.compare_exchange_weak(idle, idle - take)) return take;
    }
    // A change of the worker set wakes us too: `take` was sized for the old one.
    std::unique_lock<std::mutex> lock(kavroTFLite_wait_mutex);
    while (kavroTFLite_idle_count.load() < take && kavroTFLite_started_workers.load() == started) {
      kavroTFLite_wait_cond.wait(lock);
    }
  }
}

static void kavroTFLite_returnIdleWorkers(int32_t count) noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_wait_mutex);
  kavroTFLite_idle_count.fetch_add(count);
  kavroTFLite_wait_cond.notify_all();
}

static void kavroTFLite_startTask(thread_core_t* core, kavro_thread_task func, void* arg) noexcept {
  std::unique_lock<std::mutex> lock(core->mutex);
  core->cond.wait(lock, [core] { return core->state.load() == THREAD_CORE_IDLE; });
  core->func = func;
  core->arg = arg;
  core->state.store(THREAD_CORE_RUN);
  core->cond.notify_all();
}

static void kavroTFLite_finishTask(thread_core_t* core) noexcept {
  std::unique_lock<std::mutex> lock(core->mutex);
  core->cond.wait(lock, [core] { return core->state.load() != THREAD_CORE_RUN; });
}

static void kavroTFLite_startWorkers() noexcept {
  int32_t started = 0;
  for (int32_t i = 0; i < kavroTFLite_num_threads; ++i) {
    thread_core_t* core = nullptr;
    try {
      core = new thread_core_t;
      core->thread = std::thread(kavroTFLite_workerLoop, core);
    } catch (...) {
      // std::system_error when the platform refuses another thread (process
      // or memory limits), std::bad_alloc before that. The pool makes do with
      // the workers it has; invocations size their rounds to that count.
      delete core;
      continue;
    }
    kavroTFLite_pushIdle(core);
    ++started;
  }
  std::lock_guard<std::mutex> lock(kavroTFLite_wait_mutex);
  kavroTFLite_idle_count.store(started);
  kavroTFLite_started_workers.store(started);
  kavroTFLite_wait_cond.notify_all();
}

static void kavroTFLite_stopWorkers() noexcept {
  const int32_t started = kavroTFLite_started_workers.load();
  // Taking every token first means no invocation holds a worker while it is
  // joined, and every worker is back on the idle stack to be found.
  {
    std::unique_lock<std::mutex> lock(kavroTFLite_wait_mutex);
    for (;;) {
      int32_t expected = started;
      if (kavroTFLite_idle_count.compare_exchange_strong(expected, 0)) break;
      kavroTFLite_wait_cond.wait(lock);
    }
  }
  for (int32_t i = 0; i < started; ++i) {
    thread_core_t* core = kavroTFLite_popIdle();
    if (core == nullptr) break;
    {
      std::unique_lock<std::mutex> lock(core->mutex);
      core->cond.wait(lock, [core] { return core->state.load() == THREAD_CORE_IDLE; });
      core->state.store(THREAD_CORE_EXIT);
      core->cond.notify_all();
    }
    try {
      core->thread.join();
    } catch (...) {
      // A thread that cannot be joined may still be running on the record:
      // leaking it is the only safe choice.
      continue;
    }
    delete core;
  }
  // Invokers waiting for tokens of the old set see it gone and run on their
  // own thread.
  std::lock_guard<std::mutex> lock(kavroTFLite_wait_mutex);
  kavroTFLite_started_workers.store(0);
  kavroTFLite_wait_cond.notify_all();
}

// The work of the entry points lives in noexcept functions: a lock can only
// throw on a corrupted mutex, and ending the process there is better than
// unwinding through the C interface above.
static void kavroTFLite_acquire() noexcept {
  std::unique_lock<std::mutex> lock(kavroTFLite_acquire_mutex);
  if (kavroTFLite_acquire_count++ == 0) {
    kavroTFLite_startWorkers();
    kavroTFLite_thread_pool_available = 1;
    kavroTFLite_acquire_cond.notify_all();
    return;
  }
  kavroTFLite_acquire_cond.wait(lock, [] { return kavroTFLite_thread_pool_available == 1; });
}

static void kavroTFLite_release() noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_acquire_mutex);
  if (kavroTFLite_acquire_count == 0) return;  // unmatched release
  if (--kavroTFLite_acquire_count > 0) return;
  kavroTFLite_thread_pool_available = 0;
  kavroTFLite_stopWorkers();
}

static void kavroTFLite_invoke(int32_t count, kavro_thread_task func, size_t stride, void* base) noexcept {
  // Integer arithmetic so that a null base with a stride (the task ignores its
  // argument) is not pointer arithmetic on null.
  const uintptr_t first = reinterpret_cast<uintptr_t>(base);
  int32_t done = 0;
  while (done < count) {
    const int32_t round = kavroTFLite_claimIdleWorkers(count - done);
    if (round == 0) {
      for (; done < count; ++done) func(reinterpret_cast<void*>(first + static_cast<size_t>(done) * stride));
      return;
    }
    thread_core_t* cores[KAVRO_MAX_THREADS];
    for (int32_t i = 0; i < round; ++i) {
      cores[i] = kavroTFLite_popIdle();
      kavroTFLite_startTask(cores[i], func, reinterpret_cast<void*>(first + static_cast<size_t>(done + i) * stride));
    }
    for (int32_t i = 0; i < round; ++i) {
      kavroTFLite_finishTask(cores[i]);
      kavroTFLite_pushIdle(cores[i]);
    }
    kavroTFLite_returnIdleWorkers(round);
    done += round;
  }
}

void kavroTFLite_acquireThreadPool(void) { kavroTFLite_acquire(); }

void kavroTFLite_releaseThreadPool(void) { kavroTFLite_release(); }

void kavroTFLite_invokeThreadPool(int32_t count, kavro_thread_task func, size_t stride, void* base) {
  if (count <= 0) return;
  kavroTFLite_invoke(count, func, stride, base);
}
