// The process-wide worker pool that runs the per-worker shares of the kernels
// the operators split. Instances acquire it at create and release it at
// destroy; the first acquirer starts the workers, the last joins them.
#ifndef KAVRO_TFLITE_THREAD_H
#define KAVRO_TFLITE_THREAD_H

#include <stddef.h>
#include <stdint.h>

#define KAVRO_MAX_THREADS 16

typedef void (*kavro_thread_task)(void* arg);

// Work (multiply-adds or element steps, roughly) below which waking another
// thread costs more than it saves.
#define KAVRO_MIN_WORK_PER_THREAD 65536u

// Shares per thread for kernels whose shares are free to be small: a thread
// that the system holds back then delays the call by a small share only,
// since the others take up the shares it has not begun.
#define KAVRO_SHARES_PER_THREAD 4

// The parallelism the kernels split their work for: min(the CPUs the process
// may run on (its affinity mask), 16), at least 1, fixed at load time.
int32_t kavroTFLite_getNumThreads(void);

// Reference-counted start and stop of the workers: one fewer than
// kavroTFLite_getNumThreads(), since the invoking thread takes a share. A
// worker whose thread the platform refuses to start is simply not there: the
// pool counts the workers it really has.
void kavroTFLite_acquireThreadPool(void);
void kavroTFLite_releaseThreadPool(void);

// Workers of the current set (0 when no instance holds the pool).
int32_t kavroTFLite_getStartedWorkers(void);

// Runs func(base + i * stride) once for every i in [0, count) and returns
// when all have returned. The calling thread runs tasks too, together with
// up to kavroTFLite_getNumThreads() - 1 workers that are idle at the time
// (never waiting for a busy one); which thread runs which task is not fixed,
// so a task must depend only on its record. count <= 0 returns at once; with
// no worker at hand every task runs on the calling thread, in order.
void kavroTFLite_invokeThreadPool(int32_t count, kavro_thread_task func, size_t stride, void* base);

// The same for a call whose tasks together do about `work` units: at most
// work / KAVRO_MIN_WORK_PER_THREAD threads (at least the caller) take part, so
// a small operator runs on the calling thread alone.
void kavroTFLite_invokeThreadPoolForWork(int32_t count, kavro_thread_task func, size_t stride, void* base,
                                         uint64_t work);

// A pass streaming `bytes` bytes (a copy, a conversion reading them) cut for
// `threads` threads: the parts to run (1 when it is too small to be worth
// waking a worker), and the first byte of part r (0 <= r <= parts; part
// `parts` starts at `bytes`). Parts start on 256-byte steps (whole cache
// lines, and whole 64-element steps of float32). Passes over the same bytes
// are cut the same way, and the pool hands part r of consecutive passes to
// the same thread where it can: that thread then reads what it wrote.
int32_t kavroTFLite_streamParts(uint64_t bytes, int32_t threads);
uint64_t kavroTFLite_streamPartStart(uint64_t bytes, int32_t parts, int32_t r);

// memcpy over the pool in kavroTFLite_streamParts(bytes,
// kavroTFLite_getNumThreads()) parts.
void kavroTFLite_copyOverThreadPool(void* dst, const void* src, uint64_t bytes);

// For tests: the worker count the load-time rule gives for a platform that
// reports `hardware_threads`, and the count of CPUs the process may use.
int32_t kavroTFLite_workerCountFor(uint32_t hardware_threads);
int32_t kavroTFLite_usableCpuCount(void);

#endif
