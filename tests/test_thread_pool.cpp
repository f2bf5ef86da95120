// The worker pool: who runs each task, how often, and when workers exist.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#if defined(__linux__)
// Thread counts come from /proc and the address-space cap from setrlimit:
// the tests that need them are Linux's.
#define KAVRO_TEST_LINUX_THREADS 1
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#else
#define KAVRO_TEST_LINUX_THREADS 0
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/kavro_tflite_thread.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KAVRO_TEST_SANITIZED 1
#else
#define KAVRO_TEST_SANITIZED 0
#endif

namespace {

struct visit_t {
  std::atomic<int32_t> visits{0};
  std::thread::id thread;
  int32_t order = -1;
};

// Only meaningful where the tasks run on one thread, the caller's.
std::atomic<int32_t> g_sequence{0};

void recordVisit(void* arg) {
  visit_t* v = static_cast<visit_t*>(arg);
  v->thread = std::this_thread::get_id();
  v->order = g_sequence.fetch_add(1);
  v->visits.fetch_add(1);
}

void countCall(void* arg) { static_cast<std::atomic<int32_t>*>(arg)->fetch_add(1); }

// One invocation's records, `spacing` slots apart so that a wrong stride lands
// on a slot that must stay untouched.
struct call_t {
  std::vector<visit_t> slots;
  int32_t count;
  int32_t spacing;
};

void prepare(call_t* call, int32_t count, int32_t spacing) {
  call->slots = std::vector<visit_t>(static_cast<size_t>(count) * spacing);
  call->count = count;
  call->spacing = spacing;
}

void invoke(call_t* call) {
  kavroTFLite_invokeThreadPool(call->count, recordVisit, sizeof(visit_t) * call->spacing, call->slots.data());
}

// What one invocation did, as the tests judge it.
struct outcome_t {
  bool each_once = true;          // every record exactly once, nothing between them
  bool caller_ran_any = false;
  bool caller_ran_all = true;
  bool in_order = true;           // record i ran i-th (caller-thread runs only)
  size_t distinct_threads = 0;
};

outcome_t judge(const call_t& call, std::thread::id caller) {
  outcome_t out;
  std::set<std::thread::id> threads;
  int32_t previous = -1;
  for (size_t s = 0; s < call.slots.size(); ++s) {
    const visit_t& v = call.slots[s];
    const bool is_record = s % static_cast<size_t>(call.spacing) == 0;
    if (v.visits.load() != (is_record ? 1 : 0)) out.each_once = false;
    if (!is_record) continue;
    threads.insert(v.thread);
    if (v.thread == caller) out.caller_ran_any = true;
    else out.caller_ran_all = false;
    if (v.order <= previous) out.in_order = false;
    previous = v.order;
  }
  out.distinct_threads = threads.size();
  return out;
}

struct pool_hold_t {
  pool_hold_t() { kavroTFLite_acquireThreadPool(); }
  ~pool_hold_t() { kavroTFLite_releaseThreadPool(); }
};

#if KAVRO_TEST_LINUX_THREADS
int32_t countThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int32_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// A joined thread can stay listed for a moment after the join returns, until
// the kernel has reaped it; this waits for the count to settle, not for speed.
int32_t threadCountSettlingOn(int32_t expected) {
  int32_t n = countThreads();
  for (int i = 0; i < 10000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = countThreads();
  }
  return n;
}


#endif  // KAVRO_TEST_LINUX_THREADS
TEST(ThreadPool, WorkerCountIsTheHardwareCountCappedAtSixteenAndAtLeastOne) {
  const struct {
    uint32_t hardware;
    int32_t workers;
  } cases[] = {{32, 16}, {17, 16}, {16, 16}, {5, 5}, {1, 1}, {0, 1}, {0xffffffffu, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(kavroTFLite_workerCountFor(c.hardware), c.workers) << "hardware " << c.hardware;
  }
#if KAVRO_TEST_LINUX_THREADS
  // The hardware threads are the CPUs the process may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(kavroTFLite_usableCpuCount(), CPU_COUNT(&set));
  EXPECT_EQ(kavroTFLite_getNumThreads(), kavroTFLite_workerCountFor(static_cast<uint32_t>(CPU_COUNT(&set))));
#else
  EXPECT_EQ(kavroTFLite_getNumThreads(), kavroTFLite_workerCountFor(std::thread::hardware_concurrency()));
#endif
  EXPECT_GE(kavroTFLite_getNumThreads(), 1);
  EXPECT_LE(kavroTFLite_getNumThreads(), KAVRO_MAX_THREADS);
}

#if KAVRO_TEST_LINUX_THREADS && !KAVRO_TEST_SANITIZED
// Runs in a fresh process started under an affinity mask of `cpus` CPUs: the
// load-time count follows the mask, and no invocation runs on more threads.
void runPinned(int32_t cpus) {
  alarm(60);
  if (kavroTFLite_getNumThreads() != cpus) _exit(2);
  kavroTFLite_acquireThreadPool();
  if (kavroTFLite_getStartedWorkers() != cpus - 1) _exit(3);
  for (int32_t count : {1, cpus, 4 * KAVRO_MAX_THREADS}) {
    call_t call;
    prepare(&call, count, 1);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    if (!out.each_once) _exit(4);
    if (out.distinct_threads > static_cast<size_t>(cpus)) _exit(5);
  }
  kavroTFLite_releaseThreadPool();
  _exit(0);
}
#endif

TEST(ThreadPoolDeathTest, AProcessPinnedToNCpusGetsAtMostNWayParallelism) {
#if KAVRO_TEST_SANITIZED
  GTEST_SKIP() << "a re-executed sanitized binary is slow and its runtime starts threads of its own";
#elif !KAVRO_TEST_LINUX_THREADS
  GTEST_SKIP() << "affinity masks are Linux's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (int32_t n : {1, 2}) {
    if (static_cast<int32_t>(cpus.size()) < n) continue;
    // The child is started from this thread and inherits its mask.
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int32_t k = 0; k < n; ++k) CPU_SET(cpus[static_cast<size_t>(k)], &pinned);
    ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
    EXPECT_EXIT(runPinned(n), ::testing::ExitedWithCode(0), "") << n << " CPUs";
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  }
#endif
}

TEST(ThreadPool, NonPositiveCountCallsNothing) {
  for (bool held : {false, true}) {
    if (held) kavroTFLite_acquireThreadPool();
    for (int32_t count : {0, -1, INT32_MIN}) {
      std::atomic<int32_t> calls{0};
      kavroTFLite_invokeThreadPool(count, countCall, 0, &calls);
      EXPECT_EQ(calls.load(), 0) << "count " << count << (held ? " with" : " without") << " the pool held";
    }
    if (held) kavroTFLite_releaseThreadPool();
  }
}

TEST(ThreadPool, EachTaskRunsOnceOnTheCallerOrAWorker) {
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  const int32_t three = std::min(3, n);
  const struct {
    int32_t count;
    int32_t spacing;
  } cases[] = {{1, 1}, {three, 1}, {three, 3}, {n, 1}, {n, 2}};
  for (const auto& c : cases) {
    call_t call;
    prepare(&call, c.count, c.spacing);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once) << "count " << c.count << " spacing " << c.spacing;
    EXPECT_LE(out.distinct_threads, static_cast<size_t>(c.count)) << "count " << c.count;
    if (c.count == 1) {
      EXPECT_TRUE(out.caller_ran_all) << "one task runs on the caller";
    }
  }
}

// Slow tasks: the caller takes its share and the idle workers theirs.
void slowVisit(void* arg) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  recordVisit(arg);
}

TEST(ThreadPool, TheCallerWorksAlongsideTheWorkers) {
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  call_t call;
  prepare(&call, n, 1);
  kavroTFLite_invokeThreadPool(n, slowVisit, sizeof(visit_t), call.slots.data());
  const outcome_t out = judge(call, std::this_thread::get_id());
  EXPECT_TRUE(out.each_once);
  EXPECT_TRUE(out.caller_ran_any);
  EXPECT_LE(out.distinct_threads, static_cast<size_t>(n));
  // Idle workers at hand: more than the caller alone takes part.
  if (n > 1) {
    EXPECT_GT(out.distinct_threads, 1u);
  }
}

TEST(ThreadPool, SmallWorkRunsOnTheCallerAloneInOrder) {
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  for (uint64_t work : {uint64_t{0}, uint64_t{KAVRO_MIN_WORK_PER_THREAD} - 1, uint64_t{KAVRO_MIN_WORK_PER_THREAD} + 5}) {
    call_t call;
    prepare(&call, n + 3, 2);
    kavroTFLite_invokeThreadPoolForWork(call.count, recordVisit, sizeof(visit_t) * 2, call.slots.data(), work);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once) << "work " << work;
    EXPECT_TRUE(out.caller_ran_all) << "work " << work;
    EXPECT_TRUE(out.in_order) << "work " << work;
  }
  // Enough work for every thread: each task still once.
  call_t call;
  prepare(&call, 3 * n, 1);
  kavroTFLite_invokeThreadPoolForWork(call.count, slowVisit, sizeof(visit_t), call.slots.data(),
                                      uint64_t{KAVRO_MIN_WORK_PER_THREAD} * 64);
  const outcome_t out = judge(call, std::this_thread::get_id());
  EXPECT_TRUE(out.each_once);
  EXPECT_LE(out.distinct_threads, static_cast<size_t>(n));
}

TEST(ThreadPool, CountAboveTheWorkersRunsEveryTaskOnce) {
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  for (int32_t count : {n + 1, 2 * n, 3 * n + 1}) {
    call_t call;
    prepare(&call, count, 2);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once) << "count " << count;
    EXPECT_LE(out.distinct_threads, static_cast<size_t>(n)) << "count " << count;
  }
}

TEST(ThreadPool, WithoutAHolderTasksRunOnTheCallerInOrder) {
  for (int32_t count : {1, 5, 3 * KAVRO_MAX_THREADS}) {
    call_t call;
    prepare(&call, count, 2);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once) << "count " << count;
    EXPECT_TRUE(out.caller_ran_all) << "count " << count;
    EXPECT_TRUE(out.in_order) << "count " << count;
  }
}

// Workers that have slept through a quiet spell (longer than they spin) are
// woken by the next jobs, every time: slow tasks then run on more threads
// than the caller alone. Quick jobs in between, which the caller may finish
// before a woken worker arrives, must not leave the workers asleep for good.
TEST(ThreadPool, WorkersAsleepAfterAPauseTakeUpTheNextJobs) {
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  for (int32_t round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int32_t quick = 0; quick < 20; ++quick) {
      call_t call;
      prepare(&call, n, 1);
      invoke(&call);
      EXPECT_TRUE(judge(call, std::this_thread::get_id()).each_once) << "round " << round;
    }
    call_t call;
    prepare(&call, n, 1);
    kavroTFLite_invokeThreadPool(n, slowVisit, sizeof(visit_t), call.slots.data());
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once) << "round " << round;
    if (n > 1) {
      EXPECT_GT(out.distinct_threads, 1u) << "round " << round;
    }
  }
}

// Streamed passes cut into parts on 256-byte steps, at most one per thread
// and none below the minimum work, covering every byte once; the pooled copy
// copies exactly the bytes asked for.
TEST(ThreadPool, StreamPartsCoverEveryByteOnSharedStepsAndTheCopyIsExact) {
  pool_hold_t hold;
  const uint64_t w = KAVRO_MIN_WORK_PER_THREAD;
  const uint64_t sizes[] = {0, 1, 255, 256, w - 1, w, 2 * w - 1, 2 * w, 2 * w + 1, 3 * w + 255, 7 * w + 4097, 602112};
  for (int32_t threads = 1; threads <= 7; ++threads) {
    for (uint64_t bytes : sizes) {
      const int32_t parts = kavroTFLite_streamParts(bytes, threads);
      EXPECT_GE(parts, 1);
      EXPECT_LE(parts, threads);
      EXPECT_LE(static_cast<uint64_t>(parts), std::max<uint64_t>(1, bytes / w)) << bytes;
      EXPECT_EQ(kavroTFLite_streamPartStart(bytes, parts, 0), 0u);
      EXPECT_EQ(kavroTFLite_streamPartStart(bytes, parts, parts), bytes);
      for (int32_t r = 1; r < parts; ++r) {
        const uint64_t start = kavroTFLite_streamPartStart(bytes, parts, r);
        EXPECT_EQ(start % 256, 0u) << bytes << " part " << r;
        EXPECT_GE(start, kavroTFLite_streamPartStart(bytes, parts, r - 1)) << bytes << " part " << r;
        EXPECT_LE(start, bytes);
      }
    }
  }
  for (uint64_t bytes : sizes) {
    std::vector<uint8_t> src(bytes + 64), dst(bytes + 64, 0xee);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    kavroTFLite_copyOverThreadPool(dst.data(), src.data(), bytes);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bytes), dst.begin())) << bytes;
    EXPECT_TRUE(std::all_of(dst.begin() + static_cast<std::ptrdiff_t>(bytes), dst.end(),
                            [](uint8_t v) { return v == 0xee; }))
        << bytes;
  }
}

TEST(ThreadPool, ConcurrentInvokersEachGetEveryTaskOnce) {
#if KAVRO_TEST_SANITIZED
  const int32_t iterations = 1000;
#else
  const int32_t iterations = 2500;
#endif
  pool_hold_t hold;
  const int32_t n = kavroTFLite_getNumThreads();
  // The full set, part of it (two of these cannot share the workers), and more
  // than there are, which has to take turns with the others round by round.
  const int32_t counts[] = {n, n, std::max(1, n / 2 + 1), 2 * n + 1};
  std::atomic<int32_t> bad_calls{0};
  std::atomic<int32_t> calls{0};
  std::vector<std::thread> invokers;
  for (int32_t count : counts) {
    invokers.emplace_back([count, n, &bad_calls, &calls] {
      const std::thread::id self = std::this_thread::get_id();
      call_t call;
      for (int32_t it = 0; it < iterations; ++it) {
        prepare(&call, count, 1);
        invoke(&call);
        const outcome_t out = judge(call, self);
        const size_t most = static_cast<size_t>(std::min(count, n));
        if (!out.each_once || out.distinct_threads > most) bad_calls.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  for (std::thread& t : invokers) t.join();
  EXPECT_EQ(calls.load(), iterations * static_cast<int32_t>(sizeof(counts) / sizeof(counts[0])));
  EXPECT_EQ(bad_calls.load(), 0);
}

#if KAVRO_TEST_LINUX_THREADS
TEST(ThreadPool, HoldersShareOneSetOfWorkersAndTheLastReleaseJoinsThem) {
  // The caller takes a share of every invocation: one worker fewer.
  const int32_t n = kavroTFLite_getNumThreads() - 1;
  const int32_t baseline = countThreads();
  ASSERT_GT(baseline, 0);

  // A release nobody acquired must not leave the count below zero, or the
  // next acquire would not start any workers.
  kavroTFLite_releaseThreadPool();
  EXPECT_EQ(countThreads(), baseline);

  kavroTFLite_acquireThreadPool();
  EXPECT_EQ(countThreads(), baseline + n);
  EXPECT_EQ(kavroTFLite_getStartedWorkers(), n);
  kavroTFLite_acquireThreadPool();
  EXPECT_EQ(countThreads(), baseline + n) << "a second holder starts no workers";
  kavroTFLite_releaseThreadPool();
  EXPECT_EQ(countThreads(), baseline + n) << "the first release keeps them for the other holder";
  {
    call_t call;
    prepare(&call, n, 1);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once);
    EXPECT_LE(out.distinct_threads, static_cast<size_t>(n + 1));
  }
  kavroTFLite_releaseThreadPool();
  EXPECT_EQ(threadCountSettlingOn(baseline), baseline) << "the last release joins the workers";
  EXPECT_EQ(kavroTFLite_getStartedWorkers(), 0);

  kavroTFLite_acquireThreadPool();
  EXPECT_EQ(countThreads(), baseline + n) << "a new holder starts a new set";
  {
    call_t call;
    prepare(&call, n, 1);
    invoke(&call);
    const outcome_t out = judge(call, std::this_thread::get_id());
    EXPECT_TRUE(out.each_once);
    EXPECT_LE(out.distinct_threads, static_cast<size_t>(n + 1));
  }
  kavroTFLite_releaseThreadPool();
  EXPECT_EQ(threadCountSettlingOn(baseline), baseline);

  call_t call;
  prepare(&call, 3, 1);
  invoke(&call);
  EXPECT_TRUE(judge(call, std::this_thread::get_id()).caller_ran_all) << "no holder left";
}

#if !KAVRO_TEST_SANITIZED
[[noreturn]] void fail(int code, const char* what) {
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  _exit(code);
}

long virtualSizeBytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
  }
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// Runs in a child process. Thread stacks are made larger than any the process
// has had, so none is reused, and the address space is capped to leave room
// for `allowed` of them plus some heap: the platform then refuses the rest of
// the workers.
void runWithRoomForWorkers(int32_t allowed) {
  alarm(60);  // a pool waiting for workers that never started ends here
  const int32_t n = kavroTFLite_getNumThreads();
  const int32_t expected = std::min(allowed, n - 1);

  pthread_attr_t attr;
  size_t stack = 0;
  if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0) {
    fail(10, "cannot read the default thread attributes");
  }
  stack = std::max<size_t>(stack * 4, size_t{64} << 20);
  if (pthread_attr_setstacksize(&attr, stack) != 0 || pthread_setattr_default_np(&attr) != 0) {
    fail(11, "cannot set the default stack size");
  }
  pthread_attr_destroy(&attr);

  const int32_t baseline = countThreads();
  call_t call;
  prepare(&call, 2 * n + 1, 1);
  const long used = virtualSizeBytes();
  if (baseline <= 0 || used <= 0) fail(12, "cannot read the process state");
  rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(used) + static_cast<rlim_t>(allowed) * stack + stack / 2;
  if (setrlimit(RLIMIT_AS, &limit) != 0) fail(13, "cannot cap the address space");

  kavroTFLite_acquireThreadPool();
  if (countThreads() - baseline != expected) fail(2, "the cap did not leave the intended room for workers");
  invoke(&call);
  const outcome_t out = judge(call, std::this_thread::get_id());
  if (!out.each_once) fail(3, "a task was skipped or repeated");
  if (expected == 0 && !(out.caller_ran_all && out.in_order)) fail(4, "with no worker the caller must run all, in order");
  if (out.distinct_threads > static_cast<size_t>(expected) + 1) fail(5, "the tasks must run on the caller and the workers that exist");
  kavroTFLite_releaseThreadPool();
  if (threadCountSettlingOn(baseline) != baseline) fail(6, "the started workers were not joined");
  _exit(0);
}
#endif

TEST(ThreadPoolDeathTest, WorkersThePlatformRefusesAreNotWaitedFor) {
#if KAVRO_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' own reservations defeat an address-space cap";
#else
  // A fresh process: no thread stacks cached from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int32_t allowed : {0, 1}) {
    EXPECT_EXIT(runWithRoomForWorkers(allowed), ::testing::ExitedWithCode(0), "") << allowed << " workers allowed";
  }
#endif
}


#endif  // KAVRO_TEST_LINUX_THREADS
}  // namespace
