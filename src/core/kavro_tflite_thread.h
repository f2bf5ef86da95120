// The process-wide worker pool that runs the per-worker shares of the integer
// kernels and of a few operators. Instances acquire it at create and release
// it at destroy; the first acquirer starts the workers, the last joins them.
#ifndef KAVRO_TFLITE_THREAD_H
#define KAVRO_TFLITE_THREAD_H

#include <stddef.h>
#include <stdint.h>

#define KAVRO_MAX_THREADS 16

typedef void (*kavro_thread_task)(void* arg);

// Worker count: min(hardware threads, 16), at least 1, fixed at load time.
int32_t kavroTFLite_getNumThreads(void);

// Reference-counted start and stop of the workers. A worker whose thread the
// platform refuses to start is simply not there: the pool counts the workers
// it really has.
void kavroTFLite_acquireThreadPool(void);
void kavroTFLite_releaseThreadPool(void);

// Runs func(base + i * stride) for i in [0, count), each on its own pool
// worker, and returns when all have returned. The caller runs none of them.
// count <= 0 returns at once. A count above the started workers (none when
// no instance holds the pool, or the platform refused threads) never waits for
// workers that cannot come: the surplus runs in later rounds, and with no
// worker at all the tasks run on the calling thread.
void kavroTFLite_invokeThreadPool(int32_t count, kavro_thread_task func, size_t stride, void* base);

// For tests: the worker count the load-time rule gives for a platform that
// reports `hardware_threads`.
int32_t kavroTFLite_workerCountFor(uint32_t hardware_threads);

#endif
