/* Annotations for clang's thread-safety analysis (-Wthread-safety): which lock
 * guards a field, which a function needs, takes or lets go. Other compilers
 * see nothing. The standard library's mutexes carry no annotations: a lock the
 * analysis should follow is one of the annotated types declared with these. */
#ifndef aTHREAD_SAFETY_H
#define aTHREAD_SAFETY_H

#if defined(__clang__)
#define CL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CL_THREAD_ANNOTATION(x)
#endif

#define CL_CAPABILITY(name) CL_THREAD_ANNOTATION(capability(name))
#define CL_SCOPED_CAPABILITY CL_THREAD_ANNOTATION(scoped_lockable)
#define CL_GUARDED_BY(lock) CL_THREAD_ANNOTATION(guarded_by(lock))
#define CL_REQUIRES(...) CL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CL_EXCLUDES(...) CL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CL_ACQUIRE(...) CL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CL_RELEASE(...) CL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CL_TRY_ACQUIRE(...) CL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CL_NO_THREAD_SAFETY_ANALYSIS CL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
