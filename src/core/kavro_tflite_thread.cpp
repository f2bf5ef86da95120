// The process-wide worker pool. An invocation is one job: its tasks are cut
// into one contiguous range per taking part thread (the caller and the idle
// workers it could claim); each thread takes its own range one index at a
// time and then helps with the others', so the caller works instead of
// waiting and a task never waits for a worker that is busy elsewhere. Idle
// workers go back on their stack in the order they came off it, so
// consecutive operators give the same worker the same range: the rows it
// wrote are still in its own caches when the next layer reads them. Each worker
// has its own state word, mutex and condition variable; idle workers sit on
// a stack, and a count of idle tokens says how many an invocation may take
// off it without looking.
//
// A worker that finishes spins for a short while before it sleeps: the next
// operator of a prediction usually follows within microseconds, and a
// spinning worker takes it up without a trip through the kernel.
#include "core/kavro_tflite_thread.h"

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/kavro_blas.h"

namespace {

enum : int32_t {
  THREAD_CORE_IDLE = 0,
  THREAD_CORE_RUN = 1,   // a job is handed over, the worker has not taken it up
  THREAD_CORE_EXIT = 2,
  THREAD_CORE_BUSY = 3,  // the worker runs tasks of the job
};

// One range's cursor per cache line: the threads mostly touch their own.
struct alignas(64) thread_range_t {
  std::atomic<int32_t> next{0};
  int32_t end = 0;
};

struct thread_job_t {
  kavro_thread_task func;
  uintptr_t first;
  size_t stride;
  int32_t ranges;
  thread_range_t range[KAVRO_MAX_THREADS];
};

struct thread_core_t {
  thread_job_t* job = nullptr;  // written before RUN is stored, read after it is seen
  int32_t slot = 0;             // the job's range this worker starts on, likewise
  // A thread about to sleep on `cond` (the worker for a job, an invoker for
  // its end) counts itself in `sleepers` under `mutex` before it checks the
  // state; a change of state then takes the lock and notifies only when it
  // sees a sleeper. Both sides are sequentially consistent, so either the
  // sleeper sees the new state or the changer sees the sleeper: the common
  // hand-over between spinning threads is one store, without the lock.
  std::atomic<int32_t> state{THREAD_CORE_IDLE};
  std::atomic<int32_t> sleepers{0};
  std::mutex mutex;
  std::condition_variable cond;
  std::thread thread;
  thread_core_t* next = nullptr;  // idle stack link, guarded by the stack's mutex
};

// How long a worker looks for new work, and an invoker for its workers'
// end, before sleeping on the condition variable. Long enough to bridge a prediction's serial stretches (the input copy and
// its quantization, a host's loop between predictions): a worker woken from
// sleep by the first split operator costs that operator tens of
// microseconds on a virtual machine.
constexpr auto kSpinTime = std::chrono::microseconds(200);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The hand-over stores RUN to every worker and then looks for sleepers: a
// store-load pair that needs a full fence between. One fence after all the
// stores lets them overlap; ThreadSanitizer does not model fences, so under it
// each store is sequentially consistent instead (the same guarantee, slower).
#if defined(__SANITIZE_THREAD__)
#define KAVRO_THREAD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_THREAD_TSAN 1
#endif
#endif
#if defined(KAVRO_THREAD_TSAN)
constexpr std::memory_order kHandOverOrder = std::memory_order_seq_cst;
inline void handOverFence() {}
#else
constexpr std::memory_order kHandOverOrder = std::memory_order_release;
inline void handOverFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// Spins until pred() holds or the spin time is spent; true when it holds.
template <typename Pred>
bool spinFor(Pred pred) {
  if (pred()) return true;
  const auto end = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int32_t i = 0; i < 64; ++i) {
      cpuRelax();
      if (pred()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return pred();
  }
}

// The CPUs this process may run on, or 0 when the platform cannot tell.
uint32_t usableCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
#elif defined(_WIN32)
  // The process's affinity within its processor group (the group the pool's
  // threads start in).
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    uint32_t count = 0;
    for (DWORD_PTR m = process_mask; m != 0; m &= m - 1) ++count;
    return count;
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

int32_t kavroTFLite_workerCountFor(uint32_t hardware_threads) {
  // The platform may report 0 when it cannot tell; one worker still lets the
  // kernels split their work the same way everywhere.
  if (hardware_threads == 0) return 1;
  if (hardware_threads > KAVRO_MAX_THREADS) return KAVRO_MAX_THREADS;
  return static_cast<int32_t>(hardware_threads);
}

int32_t kavroTFLite_usableCpuCount(void) { return static_cast<int32_t>(usableCpus()); }

static const int32_t kavroTFLite_num_threads = kavroTFLite_workerCountFor(usableCpus());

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
// before a pop and given back after the push. Stopping the workers waits for
// every token under the wait mutex; giving tokens back happens under it too.
static std::mutex kavroTFLite_wait_mutex;
static std::condition_variable kavroTFLite_wait_cond;
static std::atomic<int32_t> kavroTFLite_idle_count{0};
static std::atomic<int32_t> kavroTFLite_started_workers{0};

int32_t kavroTFLite_getNumThreads(void) { return kavroTFLite_num_threads; }

int32_t kavroTFLite_getStartedWorkers(void) { return kavroTFLite_started_workers.load(); }

// Pushes cores[count - 1], ..., cores[0]: the next pop returns them in the
// same order.
static void kavroTFLite_pushIdle(thread_core_t* const* cores, int32_t count) noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_idle_mutex);
  for (int32_t i = count - 1; i >= 0; --i) {
    cores[i]->next = kavroTFLite_idle_head;
    kavroTFLite_idle_head = cores[i];
  }
}

// Pops up to `count` cores into `cores`; returns how many there were.
static int32_t kavroTFLite_popIdle(thread_core_t** cores, int32_t count) noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_idle_mutex);
  int32_t popped = 0;
  for (; popped < count && kavroTFLite_idle_head != nullptr; ++popped) {
    thread_core_t* core = kavroTFLite_idle_head;
    kavroTFLite_idle_head = core->next;
    core->next = nullptr;
    cores[popped] = core;
  }
  return popped;
}

// Called after a change of state that a sleeper on `cond` may wait for.
static void kavroTFLite_wakeSleepers(thread_core_t* core) noexcept {
  if (core->sleepers.load() == 0) return;
  { std::lock_guard<std::mutex> lock(core->mutex); }
  core->cond.notify_all();
}

static void kavroTFLite_setState(thread_core_t* core, int32_t state) noexcept {
  core->state.store(state);
  kavroTFLite_wakeSleepers(core);
}

// Sleeps, counted as a sleeper (see thread_core_t), unless pred() holds;
// returns on any wake-up, whether pred() holds by then or not. The caller
// spins again before it sleeps again: a worker woken for a job that the
// invoker had taken back meanwhile is then there for the next operator,
// which follows within microseconds, instead of missing it too.
template <typename Pred>
void kavroTFLite_sleepUnless(thread_core_t* core, Pred pred) noexcept {
  std::unique_lock<std::mutex> lock(core->mutex);
  core->sleepers.fetch_add(1);
  if (!pred()) core->cond.wait(lock);
  core->sleepers.fetch_sub(1);
}

// Runs the tasks of its own range, then whatever is left of the others'.
// A worker helps with the caller's range (0) last: the caller starts on it
// only after handing the job out, and it should find its own work there.
static void kavroTFLite_runJob(thread_job_t* job, int32_t slot) noexcept {
  for (int32_t k = 0; k < job->ranges; ++k) {
    // The caller: 0, 1, ..., P-1. Worker s: s, ..., P-1, 1, ..., s-1, 0.
    int32_t r = slot + k;
    if (r >= job->ranges) {
      r = r - job->ranges + 1;
      if (r == slot || slot == 0) r = 0;
    }
    thread_range_t& range = job->range[r];
    // A look before the claim: the claim takes the cursor's line from the
    // thread that works on it, while plain looks at several ranges proceed at
    // once; at the end of a job most ranges are spent.
    if (range.next.load(std::memory_order_relaxed) >= range.end) continue;
    for (;;) {
      const int32_t i = range.next.fetch_add(1);
      if (i >= range.end) break;
      job->func(reinterpret_cast<void*>(job->first + static_cast<size_t>(i) * job->stride));
    }
  }
}

static void kavroTFLite_workerLoop(thread_core_t* core) noexcept {
  for (;;) {
    const auto handed = [core] { return core->state.load() != THREAD_CORE_IDLE; };
    if (!spinFor(handed)) kavroTFLite_sleepUnless(core, handed);
    int32_t state = THREAD_CORE_RUN;
    if (core->state.compare_exchange_strong(state, THREAD_CORE_BUSY)) {
      kavroTFLite_runJob(core->job, core->slot);
      kavroTFLite_setState(core, THREAD_CORE_IDLE);
    } else if (state == THREAD_CORE_EXIT) {
      return;
    }
    // Otherwise the invoker took the job back before this worker came to it.
  }
}

// Takes up to `wanted` idle tokens without waiting: as many as are idle now.
static int32_t kavroTFLite_claimIdleWorkers(int32_t wanted) noexcept {
  int32_t idle = kavroTFLite_idle_count.load();
  for (;;) {
    const int32_t take = wanted < idle ? wanted : idle;
    if (take <= 0) return 0;
    if (kavroTFLite_idle_count.compare_exchange_weak(idle, idle - take)) return take;
  }
}

static void kavroTFLite_returnIdleWorkers(int32_t count) noexcept {
  std::lock_guard<std::mutex> lock(kavroTFLite_wait_mutex);
  kavroTFLite_idle_count.fetch_add(count);
  kavroTFLite_wait_cond.notify_all();
}

// Waits until the worker is done with the job: at once when it never took it
// up (the job is taken back), else after its last task.
static void kavroTFLite_finishTask(thread_core_t* core) noexcept {
  const auto done = [core] { return core->state.load() == THREAD_CORE_IDLE; };
  // Usually the worker took the job up: a look, which leaves the line with
  // the worker, comes before the claim, which would take it away.
  int32_t state = core->state.load();
  if (state == THREAD_CORE_IDLE) return;
  if (state == THREAD_CORE_RUN && core->state.compare_exchange_strong(state, THREAD_CORE_IDLE)) return;
  while (!spinFor(done)) kavroTFLite_sleepUnless(core, done);
}

static void kavroTFLite_startWorkers() noexcept {
  // The pool supplies the parallelism of the float products too.
  kavroTFLite_blasSingleThreaded();
  // The calling thread takes a share of every invocation, so one worker
  // fewer than the parallelism the CPUs allow.
  int32_t started = 0;
  for (int32_t i = 0; i + 1 < kavroTFLite_num_threads; ++i) {
    thread_core_t* core = nullptr;
    try {
      core = new thread_core_t;
      core->thread = std::thread(kavroTFLite_workerLoop, core);
    } catch (...) {
      // std::system_error when the platform refuses another thread (process
      // or memory limits), std::bad_alloc before that. The pool makes do with
      // the workers it has; the caller runs what no worker takes.
      delete core;
      continue;
    }
    kavroTFLite_pushIdle(&core, 1);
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
    kavroTFLite_started_workers.store(0);
  }
  for (int32_t i = 0; i < started; ++i) {
    thread_core_t* core = nullptr;
    if (kavroTFLite_popIdle(&core, 1) == 0) break;
    kavroTFLite_setState(core, THREAD_CORE_EXIT);
    try {
      core->thread.join();
    } catch (...) {
      // A thread that cannot be joined may still be running on the record:
      // leaking it is the only safe choice.
      continue;
    }
    delete core;
  }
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

static void kavroTFLite_invoke(int32_t count, kavro_thread_task func, size_t stride, void* base,
                               int32_t parallelism) noexcept {
  thread_job_t job;
  job.func = func;
  // Integer arithmetic so that a null base with a stride (the task ignores its
  // argument) is not pointer arithmetic on null.
  job.first = reinterpret_cast<uintptr_t>(base);
  job.stride = stride;
  // Never more threads on one job than the CPUs allow, the caller included.
  int32_t wanted = count < parallelism ? count : parallelism;
  if (wanted > kavroTFLite_num_threads) wanted = kavroTFLite_num_threads;
  if (wanted <= 1) {
    // The caller alone runs every task in order, as its range would.
    for (int32_t i = 0; i < count; ++i) func(reinterpret_cast<void*>(job.first + static_cast<size_t>(i) * stride));
    return;
  }
  const int32_t round = kavroTFLite_claimIdleWorkers(wanted - 1);
  // The caller's range comes first: alone, it runs every task in order.
  job.ranges = round + 1;
  for (int32_t r = 0; r < job.ranges; ++r) {
    job.range[r].next.store(static_cast<int32_t>(static_cast<int64_t>(count) * r / job.ranges),
                            std::memory_order_relaxed);
    job.range[r].end = static_cast<int32_t>(static_cast<int64_t>(count) * (r + 1) / job.ranges);
  }
  // The caller keeps its first task before any worker can see the job: a
  // slow hand-out (a worker woken from sleep) must not leave it idle.
  const int32_t kept = job.range[0].next.fetch_add(1);
  thread_core_t* cores[KAVRO_MAX_THREADS];
  // The tokens promise `round` cores on the stack.
  kavroTFLite_popIdle(cores, round);
  // Every hand-over first, then one fence before looking for sleepers: the
  // stores to the workers' lines overlap instead of each waiting for its own.
  for (int32_t i = 0; i < round; ++i) {
    cores[i]->job = &job;
    cores[i]->slot = i + 1;
    cores[i]->state.store(THREAD_CORE_RUN, kHandOverOrder);
  }
  if (round > 0) {
    handOverFence();
    for (int32_t i = 0; i < round; ++i) kavroTFLite_wakeSleepers(cores[i]);
  }
  if (kept < job.range[0].end) func(reinterpret_cast<void*>(job.first + static_cast<size_t>(kept) * stride));
  kavroTFLite_runJob(&job, 0);
  for (int32_t i = 0; i < round; ++i) kavroTFLite_finishTask(cores[i]);
  // So that the next invocation pops them in the same order.
  kavroTFLite_pushIdle(cores, round);
  if (round > 0) kavroTFLite_returnIdleWorkers(round);
}

int32_t kavroTFLite_streamParts(uint64_t bytes, int32_t threads) {
  // A streamed byte costs about what a unit of the pool's nominal work does.
  const uint64_t most = bytes / KAVRO_MIN_WORK_PER_THREAD;
  int32_t parts = threads < KAVRO_MAX_THREADS ? threads : KAVRO_MAX_THREADS;
  if (most < static_cast<uint64_t>(parts)) parts = static_cast<int32_t>(most);
  return parts < 1 ? 1 : parts;
}

uint64_t kavroTFLite_streamPartStart(uint64_t bytes, int32_t parts, int32_t r) {
  if (r >= parts) return bytes;
  return bytes / 256 * static_cast<uint64_t>(r) / static_cast<uint64_t>(parts) * 256;
}

namespace {

struct copy_part_t {
  uint8_t* dst;
  const uint8_t* src;
  uint64_t bytes;
  int32_t parts, index;
};

void copyPart(void* arg) {
  const copy_part_t* c = static_cast<const copy_part_t*>(arg);
  const uint64_t begin = kavroTFLite_streamPartStart(c->bytes, c->parts, c->index);
  const uint64_t end = kavroTFLite_streamPartStart(c->bytes, c->parts, c->index + 1);
  if (end > begin) memcpy(c->dst + begin, c->src + begin, static_cast<size_t>(end - begin));
}

}  // namespace

void kavroTFLite_copyOverThreadPool(void* dst, const void* src, uint64_t bytes) {
  const int32_t parts = kavroTFLite_streamParts(bytes, kavroTFLite_num_threads);
  if (parts <= 1) {
    if (bytes > 0) memcpy(dst, src, static_cast<size_t>(bytes));
    return;
  }
  copy_part_t records[KAVRO_MAX_THREADS];
  for (int32_t r = 0; r < parts; ++r)
    records[r] = copy_part_t{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), bytes, parts, r};
  kavroTFLite_invokeThreadPool(parts, copyPart, sizeof(copy_part_t), records);
}

void kavroTFLite_acquireThreadPool(void) { kavroTFLite_acquire(); }

void kavroTFLite_releaseThreadPool(void) { kavroTFLite_release(); }

void kavroTFLite_invokeThreadPool(int32_t count, kavro_thread_task func, size_t stride, void* base) {
  if (count <= 0) return;
  kavroTFLite_invoke(count, func, stride, base, KAVRO_MAX_THREADS);
}

void kavroTFLite_invokeThreadPoolForWork(int32_t count, kavro_thread_task func, size_t stride, void* base,
                                         uint64_t work) {
  if (count <= 0) return;
  const uint64_t shares = work / KAVRO_MIN_WORK_PER_THREAD;
  const int32_t parallelism = shares < static_cast<uint64_t>(KAVRO_MAX_THREADS) ? static_cast<int32_t>(shares) : KAVRO_MAX_THREADS;
  kavroTFLite_invoke(count, func, stride, base, parallelism < 1 ? 1 : parallelism);
}
