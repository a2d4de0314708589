#pragma once
// Helpers shared by the test programs: the run's root folder, the build's
// bin/ folder, and waits with a deadline on things other threads and
// processes do. Tests wait on a real signal (a condition variable, a pipe, a
// process's end); polling is kept for states outside this process that offer
// nothing to wait on.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Testing {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);

// The TESSARIL_ROOT of this run (made by the test main, or inherited).
std::string rootFolder();
// The folder that holds the built programs, libraries and test plug-ins.
std::string binFolder();
// "<folder>/<name>". Built out of line: g++ 12 warns falsely on an inlined
// chain of concatenations that starts from a folder's literal, depending on
// the literal's length (the build folder's path).
std::string pathIn(const std::string& folder, const std::string& name);
// The path of the named file in the bin/ folder.
std::string builtFile(const std::string& name);

// Copies the named files of the build's bin/ folder, with the runtime library
// they need beside them, into a folder of the test root that every user may
// enter and read, and returns that folder. A program that a test runs as
// another user starts from there: the build tree may lie in a folder that
// only its owner can enter.
std::string copyForAnyUser(const std::vector<std::string>& names);

// Whether this process runs in a logind session: logind places each login's
// processes in a "session-N.scope" cgroup, which children inherit, and then
// their session is that one, whatever their environment or a session table
// says.
bool inLogindSession();

// The libraries the trusted loader has mapped into process `pid`, by inode.
// It maps a verified copy of each, a memory file of one name for all, so the
// copies' inodes tell one library's mapping from another's.
std::set<std::string> trustedCopies(pid_t pid);

// The open descriptors of process `pid` and what each names, as
// "<fd>:<target>" joined by blanks in descriptor order; a descriptor closed
// while it is read is left out.
std::string openDescriptors(pid_t pid);

// The bytes of a file of /proc: empty when it cannot be read, as when its
// process ends while it is read (a stream throws then).
std::string readProcFile(const std::string& path);

// Whether process `pid` watches `folder` for changes: the kernel lists each
// inotify watch in the descriptor's fdinfo with the watched inode and device.
// Lets a test wait until a process reacts to a folder instead of guessing how
// long its start takes.
bool watchesFolder(pid_t pid, const std::string& folder);
// Whether a process whose argument vector holds `argument` watches `folder`.
bool someProcessWatches(const std::string& argument, const std::string& folder);

// Waits until process `pid` holds exactly its standard streams, each on
// /dev/null: a freshly started program also holds, for a moment, each
// library the dynamic loader opens. Returns the last openDescriptors() seen.
std::string waitForOnlyNullStreams(pid_t pid);

// Whether the kernel hands a Unix socket's reader a pidfd of a sender that
// has already been reaped (SO_PASSPIDFD; Linux 6.17), found by trying it
// with a child of this process. What the pipe tests expect of bytes read
// after their writer has been reaped depends on it.
bool kernelNamesReapedSenders();

// A count that threads raise and others wait on.
class Counter {
public:
    void add(int amount = 1);
    int value() const;
    // Blocks until the count is at least `target` or `timeout` of real time
    // has passed; returns whether it got there.
    bool waitFor(int target, std::chrono::milliseconds timeout = kDefaultTimeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_value = 0;
};

// Runs `call`, which may open the FIFO `fifo` for reading; when it has not
// returned within a second, a writer opens the FIFO so that a blocked open
// ends. Returns whether `call` got by without that writer.
bool returnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call);

// Blocks until `fd` has input or its other end is closed (a pipe at EOF), or
// `timeout` of real time has passed; returns whether it did.
bool waitForInput(int fd, std::chrono::milliseconds timeout = kDefaultTimeout);

// Blocks on a pidfd until child `pid` ends, then reaps it into `status`;
// false (child not reaped) when `timeout` of real time passes first.
bool waitForExit(pid_t pid, int& status, std::chrono::milliseconds timeout = kDefaultTimeout);

// Runs `body` in a forked child (without exec) as uid and gid 65534 and
// returns its exit code: 100 when the child cannot become that user, -1 when
// it did not end within the timeout. Needs root.
int runAsNobody(const std::function<int()>& body, std::chrono::milliseconds timeout = kDefaultTimeout);

// A forked child of uid and gid 65534 (without exec) that opens whatever
// `path` names read-only, as any user may open a folder or a readable file,
// takes an exclusive flock on it and holds it until this object goes (which
// ends and reaps the child). Needs root.
class LockHeldByNobody {
public:
    explicit LockHeldByNobody(const std::string& path);
    ~LockHeldByNobody();
    LockHeldByNobody(const LockHeldByNobody&) = delete;
    LockHeldByNobody& operator=(const LockHeldByNobody&) = delete;

    // Whether the child holds the lock.
    bool held() const { return m_held; }

private:
    pid_t m_child = -1;
    int m_go = -1;
    bool m_held = false;
};

// A seccomp filter of an unprivileged user's own, as installSeccompFilter
// installs it.
enum class SeccompFilter {
    AllowEverything, // lets every system call through
    FakeSetDumpable, // answers prctl(PR_SET_DUMPABLE, ...) with 0 without doing it
};

// Sets NoNewPrivs and installs `filter` on the calling process, as any user
// may; it stays across fork and exec. False when the kernel refuses. For a
// forked child that is about to become what the test looks at.
bool installSeccompFilter(SeccompFilter filter);

// What a program run by runProgram printed on stdout (and stderr, for
// runProgramCapturing), and how it ended (its exit code; -1 when it died of a
// signal or did not end in time).
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `path` with `args` (stderr to /dev/null), collects its stdout until
// the pipe's end, then reaps it with a deadline (killing it past that).
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same, collecting stderr apart from stdout.
ProgramRun runProgramCapturing(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// For states outside this process that offer nothing to wait on (what another
// process has written under /proc, a file another program changes): checks
// `condition` until it holds or `timeout` of real time has passed, and returns
// its last value. Between checks it blocks in poll() on `wakeFd` when one is
// given (a pipe, pidfd or inotify descriptor that turns readable when the
// state may have changed; once it has, it is not watched again), for at most
// a short pause, so a missed signal only delays; without one the pause is
// all there is. Prefer a real signal.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDefaultTimeout,
               int wakeFd = -1);

// The former name of pollUntil, kept for the tests that still use it.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kDefaultTimeout) {
    return pollUntil(condition, timeout);
}

} // namespace Testing
