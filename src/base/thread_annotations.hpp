// Clang's thread-safety annotations: state a mutex guards, and what a function must hold. Clang
// checks them under -Wthread-safety (scripts/check-threads.sh); other compilers see nothing.
// libstdc++'s std::mutex carries no annotations, so guarded state takes a `Mutex` and `MutexLock`
// (base/mutex.hpp).
#pragma once

#if defined(__clang__)
#define QUIPPA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUIPPA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUIPPA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUIPPA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUIPPA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUIPPA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUIPPA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUIPPA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUIPPA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUIPPA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUIPPA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUIPPA_THREAD_ANNOTATION(no_thread_safety_analysis)
