// Linked into the test programs of thread-sanitizer builds only.
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs
// in the parent's memory, on the starting thread's thread-local storage, until
// it execs. The sanitizer's interceptors that the child passes through (the
// signal and descriptor calls before exec) then update the starting thread's
// sanitizer state, which the parent resumes with: from that point on the
// sanitizer no longer sees that thread take or release any lock, and reports
// races on data that every thread touches under a mutex. The sanitizer's own
// vfork interceptor avoids this by forking instead; this does the same for the
// clone that Qt calls. A plain fork keeps every outcome the parent can see:
// start failures still come back through Qt's start pipe, and the process
// descriptor the caller asked for is opened on the new child.
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* const parent_tid = va_arg(rest, pid_t*);
    void* const tls = va_arg(rest, void*);
    pid_t* const child_tid = va_arg(rest, pid_t*);
    va_end(rest);

    constexpr int shared_memory_child = CLONE_VM | CLONE_VFORK;
    if ((flags & shared_memory_child) == shared_memory_child && (flags & CLONE_THREAD) == 0) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(fn(arg));
        if (pid < 0) return -1;
        if ((flags & CLONE_PIDFD) != 0) {
            const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
            if (pidfd < 0) {
                const int error = errno;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                errno = error;
                return -1;
            }
            *parent_tid = static_cast<pid_t>(pidfd);
        }
        return pid;
    }

    using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next_clone = reinterpret_cast<CloneFn>(::dlsym(RTLD_NEXT, "clone"));
    if (next_clone == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
