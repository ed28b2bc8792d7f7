// Clang's thread-safety annotations: state a mutex guards, and what a function must hold. Clang
// checks them under -Wthread-safety (scripts/check-threads.sh); other compilers see nothing.
// libstdc++'s std::mutex carries no annotations, so guarded state takes a `Mutex` and `MutexLock`.
#pragma once

#include <mutex>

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

namespace quippa {

// A std::mutex the analysis knows; also a Lockable for the standard's locks and condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace quippa
