// Clang's thread-safety attributes: which lock guards a member, which locks a function needs,
// takes or must not hold. Checked by a clang build with -Wthread-safety (`make test`, part
// test-tsa); empty under other compilers.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), and one that holds a lock for its lifetime (MutexLock).
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with mu held; the object a pointer member points to, likewise.
#define GUARDED_BY(mu) THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) THREAD_ANNOTATION(pt_guarded_by(mu))
// A function that the caller calls with the locks held, or without them.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns with them held, or releases them.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis leaves out, for what it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
