// Lock-contract annotations checked by clang's -Wthread-safety; empty under
// other compilers.
#pragma once

#if defined(__clang__)
#define QLM_TSA(x) __attribute__((x))
#else
#define QLM_TSA(x)
#endif

#define CAPABILITY(x) QLM_TSA(capability(x))
#define SCOPED_CAPABILITY QLM_TSA(scoped_lockable)
#define GUARDED_BY(x) QLM_TSA(guarded_by(x))
// Covers the data a pointer points at; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) QLM_TSA(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) QLM_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QLM_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QLM_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QLM_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) QLM_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QLM_TSA(locks_excluded(__VA_ARGS__))
// Makes the analysis take the lock as held from the call on; it acquires nothing itself.
#define ASSERT_HELD(x) QLM_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QLM_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QLM_TSA(no_thread_safety_analysis)
