/*
 * Test helpers for the programs in testing/: folders taken from the environment or the build,
 * kernel and session probes, readers of /proc for other processes, children run as uid and gid
 * 65534, programs run with their output collected, and waits that all have a deadline. Every
 * bounded wait goes through pollReady and millisecondsLeft, so the time left is worked out again
 * after each wake. waitForExit sits under runAsNobody, LockHeldByNobody, runCollecting and
 * kernelNamesReapedSenders, and pollUntil sits under waitForOnlyNullStreams. A timed-out child is
 * not reaped by waitForExit, so each caller kills it and reaps it.
 */
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds the time left down to milliseconds and gives 0 once the deadline has passed, so poll
// returns at once. It also caps the value at 1,000,000 so it fits poll's int. For example, 2.5 s
// ahead gives 2500.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 1000));
}

// poll() on one descriptor until it is ready or the deadline passes.
bool pollReady(int fd, short events, Clock::time_point deadline) {
    // On EINTR the loop polls again with the time left worked out anew, so a signal never
    // stretches the wait. A result of 0 is a timeout, and any other error also gives false.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, millisecondsLeft(deadline));
        if (result > 0) {
            return true;
        }
        if (result == 0 || errno != EINTR) {
            return false;
        }
    }
}

} // namespace

// Empty when TESSARIL_ROOT is unset. The test main sets it before any test runs.
std::string rootFolder() {
    const char* root = std::getenv("TESSARIL_ROOT");
    return root ? root : "";
}

// A folder defined at compile time wins over the environment variable.
std::string binFolder() {
#ifdef TESSARIL_BIN_DIR
    return TESSARIL_BIN_DIR;
#else
    const char* bin = std::getenv("TESSARIL_BIN_DIR");
    return bin ? bin : "";
#endif
}

// Joins with exactly one added slash and no normalising: "a/" and "b" give "a//b".
std::string pathIn(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path.append(1, '/').append(name);
    return path;
}

std::string builtFile(const std::string& name) {
    return pathIn(binFolder(), name);
}

// Tells whether the kernel still attaches a pidfd to a message whose sender has exited and been
// reaped. The child writes one byte and exits, and the parent reaps it before calling recvmsg. The
// result is false when the option is refused, fork fails, the wait times out or no SCM_PIDFD
// arrives.
bool kernelNamesReapedSenders() {
#ifndef SO_PASSPIDFD
    constexpr int SO_PASSPIDFD = 76;
#endif
#ifndef SCM_PIDFD
    constexpr int SCM_PIDFD = 0x04;
#endif
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    const int on = 1;
    bool named = false;
    // A kernel that refuses the option skips the probe and reports false.
    if (::setsockopt(pair[0], SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(::write(pair[1], "x", 1) == 1 ? 0 : 1);
        }
        int status = 0;
        // The child is reaped before the read, so any pidfd that arrives names a process that is
        // already gone. MSG_DONTWAIT works because the byte is already queued.
        if (child > 0 && waitForExit(child, status)) {
            char byte = 0;
            iovec part{&byte, 1};
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // MSG_CMSG_CLOEXEC keeps the received descriptor out of programs that other threads
            // start in the meantime.
            if (::recvmsg(pair[0], &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) == 1) {
                for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                     header = CMSG_NXTHDR(&message, header)) {
                    int fd = -1;
                    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_PIDFD) {
                        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                    }
                    // Only the arrival of the descriptor counts, so it is closed at once.
                    if (fd >= 0) {
                        named = true;
                        ::close(fd);
                    }
                }
            }
        } else if (child > 0) {
            ::kill(child, SIGKILL);
            // The wait timed out, so the child was killed above and is reaped here.
            waitForExit(child, status);
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return named;
}

// True when any cgroup path of this process contains "/session-". An unreadable file gives false.
bool inLogindSession() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.find("/session-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Collects the inode field (the fifth column) of every mapping whose path ends in the deleted
// memfd name. Being a set, several mappings of one memfd count once. A process that is gone gives
// an empty set.
std::set<std::string> trustedCopies(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string ending = "/memfd:tessaril-trust (deleted)";
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() > ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
            std::istringstream fields(line);
            std::string address, permissions, offset, device, inode;
            fields >> address >> permissions >> offset >> device >> inode;
            inodes.insert(inode);
        }
    }
    return inodes;
}

// Lists "fd:target" pairs sorted by number and separated by spaces, for example "0:/dev/null
// 1:/dev/null". A link that can no longer be read, because it closed meanwhile, is skipped. A
// process that is gone gives an empty string.
std::string openDescriptors(pid_t pid) {
    namespace fs = std::filesystem;
    std::map<int, std::string> targets;
    std::error_code error;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(entry->path(), unreadable);
        if (!unreadable) {
            // std::stoi is applied to the name because entries under fd are descriptor numbers.
            targets[std::stoi(entry->path().filename().string())] = target.string();
        }
    }
    std::string text;
    for (const auto& [fd, target] : targets) {
        text += (text.empty() ? "" : " ") + std::to_string(fd) + ":" + target;
    }
    return text;
}

// Reads with read() until EOF, since /proc files report a size of 0. A failed open gives an empty
// string, and a read error ends the text early.
std::string readProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Looks through every fdinfo entry of the process for an inotify watch line naming the folder's
// inode and device in hex. For example, device 8:1 becomes sdev:800001.
bool watchesFolder(pid_t pid, const std::string& folder) {
    namespace fs = std::filesystem;
    struct stat watched {};
    if (::stat(folder.c_str(), &watched) != 0) {
        return false;
    }
    // The device as the kernel keeps it: major << 20 | minor.
    char wanted[80];
    std::snprintf(wanted, sizeof wanted, " ino:%llx sdev:%llx ",
                  static_cast<unsigned long long>(watched.st_ino),
                  static_cast<unsigned long long>((major(watched.st_dev) << 20) | minor(watched.st_dev)));
    std::error_code error;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fdinfo", error), end;
         !error && entry != end; entry.increment(error)) {
        std::istringstream info(readProcFile(entry->path()));
        for (std::string line; std::getline(info, line);) {
            // The space appended to the line lets a field at its end match. The spaces around the
            // wanted text stop "ino:1a" from matching "ino:1ab".
            if (line.rfind("inotify ", 0) == 0 && (line + " ").find(wanted) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Scans each numeric /proc entry for a process that has `argument` as one whole NUL-separated
// command-line field and also watches the folder. A process that exits mid-scan reads as empty and
// is passed over.
bool someProcessWatches(const std::string& argument, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string pid = entry->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        bool named = false;
        std::istringstream fields(readProcFile(entry->path() / "cmdline"));
        for (std::string field; !named && std::getline(fields, field, '\0');) {
            named = field == argument;
        }
        if (named && watchesFolder(std::stoi(pid), folder)) {
            return true;
        }
    }
    return false;
}

// Polls until exactly the three standard streams are open, all on /dev/null. Either way it returns
// the last listing, so the caller compares it and can print it.
std::string waitForOnlyNullStreams(pid_t pid) {
    std::string seen;
    (void)pollUntil([&] {
        seen = openDescriptors(pid);
        return seen == "0:/dev/null 1:/dev/null 2:/dev/null";
    });
    return seen;
}

// Copies the named built files, plus the runtime libraries, into <root>/opt/any-user. Both opt and
// any-user get mode 0755 so other users can enter them, and earlier copies are overwritten. The
// std::filesystem calls throw on failure.
std::string copyForAnyUser(const std::vector<std::string>& names) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(rootFolder()) / "opt" / "any-user";
    fs::create_directories(folder);
    for (const fs::path& step : {folder.parent_path(), folder}) {
        fs::permissions(step, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    std::vector<std::string> files = names;
    // The runtime, and the desktop library and the regular expression engine loaded from its folder.
    files.push_back("libtessaril-platform.so");
    files.push_back("libtessaril-desktop.so");
    files.push_back("TessarilRegex.dll");
    for (const std::string& name : files) {
        fs::copy_file(fs::path(binFolder()) / name, folder / name, fs::copy_options::overwrite_existing);
    }
    return folder.string();
}

// The notify is made while the lock is held. notify_all wakes every waiter, so each one checks its
// own target again.
void Counter::add(int amount) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_value += amount;
    m_changed.notify_all();
}

int Counter::value() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_value;
}

// The predicate form copes with spurious wakeups and returns at once when the value already
// reached `target`. The result is false on timeout.
bool Counter::waitFor(int target, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_value >= target; });
}

// Runs `call` on this thread. If it has not returned within one second, the helper opens the FIFO
// read-write, which lets a blocked open through, and holds it until `call` returns. The result is
// true only when no such help was needed.
bool returnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call) {
    Counter returned;
    std::atomic<bool> released{false};
    std::thread writer([&] {
        if (!returned.waitFor(1, std::chrono::seconds(1))) {
            // Held open for reading and writing until the call returns, the
            // FIFO lets a blocked open through, and any later one too.
            released = true;
            const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            returned.waitFor(1);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    call();
    returned.add();
    // The join makes sure the helper's descriptor is closed before this function returns.
    writer.join();
    return !released;
}

bool waitForInput(int fd, std::chrono::milliseconds timeout) {
    return pollReady(fd, POLLIN, Clock::now() + timeout);
}

// pidfd_open and poll give a bounded wait without busy looping, because the pidfd turns readable
// when the process ends. A pid that cannot be opened, or a timeout, gives false and leaves the
// child unreaped.
bool waitForExit(pid_t pid, int& status, std::chrono::milliseconds timeout) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return false;
    }
    const bool ended = pollReady(pidfd, POLLIN, Clock::now() + timeout);
    ::close(pidfd);
    if (!ended) {
        return false;
    }
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid;
}

// The child drops its group before its user, because once its uid is 65534 it could no longer
// change its gid. It exits with 100 when it cannot. The result is the exit code, or 128 plus the
// signal (SIGKILL gives 137), or -1 when fork fails or the timeout passes.
int runAsNobody(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || !waitForExit(child, status, timeout)) {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child, as 65534, opens `path` read-only and takes a non-blocking exclusive flock. It reports
// 'l' or 'f', then blocks reading `go` while the lock stays held. Closing the parent's end of `go`
// makes that read return 0, and the child exits, which releases the lock.
LockHeldByNobody::LockHeldByNobody(const std::string& path) {
    int ready[2];
    int go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    m_child = ::fork();
    if (m_child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        int fd = -1;
        const bool held = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 &&
                          (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) >= 0 &&
                          ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const char state = held ? 'l' : 'f';
        char byte = 0;
        ::_exit(::write(ready[1], &state, 1) == 1 && ::read(go[0], &byte, 1) >= 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    m_go = go[1];
    char state = 0;
    // A child that dies without writing leaves `ready` at EOF, so the read gives 0 and m_held
    // stays false.
    m_held = m_child > 0 && waitForInput(ready[0]) && ::read(ready[0], &state, 1) == 1 && state == 'l';
    ::close(ready[0]);
}

// Closing m_go ends the child's read so it exits and drops the lock. If it does not exit in time
// it is killed, and either way it is reaped.
LockHeldByNobody::~LockHeldByNobody() {
    if (m_go >= 0) {
        ::close(m_go);
    }
    if (m_child > 0) {
        int status = 0;
        if (!waitForExit(m_child, status)) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, &status, 0);
        }
    }
}

// PR_SET_NO_NEW_PRIVS comes first because a process without privilege cannot install a filter
// otherwise. The filter binds the calling thread and is inherited by its children.
bool installSeccompFilter(SeccompFilter filter) {
    // The number of the call, then (for prctl) the low half of its first
    // argument on this little-endian machine.
    sock_filter fakeSetDumpable[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_DUMPABLE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0), // errno 0: the call "succeeds"
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Still installs a filter and still sets no_new_privs, so both choices run under the same
    // conditions.
    sock_filter allowEverything[] = {
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // In the FakeSetDumpable program a mismatched call number jumps 3 to ALLOW, and a mismatched
    // first argument jumps 1 to ALLOW.
    sock_fprog program{};
    if (filter == SeccompFilter::FakeSetDumpable) {
        program = {static_cast<unsigned short>(std::size(fakeSetDumpable)), fakeSetDumpable};
    } else {
        program = {static_cast<unsigned short>(std::size(allowEverything)), allowEverything};
    }
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

namespace {

// Runs `path` with `args`, collecting stdout (and stderr when `captureErr`,
// else it goes to /dev/null) until both pipes end, then reaps it; all within
// `timeout`, past which it is killed.
ProgramRun runCollecting(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, bool captureErr) {
    // The pipes are O_CLOEXEC, so only the dup2 copies on descriptors 1 and 2 survive execv. A
    // failed execv exits with 127.
    ProgramRun run;
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    if (captureErr && ::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(captureErr ? err[1] : ::open("/dev/null", O_WRONLY), 2);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (captureErr) {
        ::close(err[1]);
    }
    // A program that hangs keeps its output open: the deadline covers the
    // reading too.
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // The count of pipes still open. It is 0 after a failed fork, so no reading is done. Without
    // captureErr, fds[1] holds -1, which poll ignores.
    int open = pid < 0 ? 0 : captureErr ? 2 : 1;
    while (open > 0) {
        const int ready = ::poll(fds, 2, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A timeout or a poll error stops the reading. The wait below then has no time left, and
        // the program is killed.
        if (ready <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    if (captureErr) {
        ::close(err[0]);
    }
    if (pid < 0) {
        return run;
    }
    int status = 0;
    // The wait uses what remains of the same deadline. With none left, pollReady checks once.
    if (!waitForExit(pid, status, std::chrono::milliseconds(millisecondsLeft(deadline)))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    // A program ended by a signal gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout) {
    return runCollecting(path, args, timeout, false);
}

ProgramRun runProgramCapturing(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
    return runCollecting(path, args, timeout, true);
}

// Checks `condition`, then pauses 1, 2, 4 ms and so on up to 50 ms, each pause capped by the time
// left. A readable `wakeFd` cuts a pause short. With 100 ms, the pauses run 1, 2, 4, 8, 16, 32,
// then about 37.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout, int wakeFd) {
    const auto deadline = Clock::now() + timeout;
    // The pause grows, so a slow state costs few checks and a fast one little delay.
    int pauseMs = 1;
    while (!condition()) {
        const int left = millisecondsLeft(deadline);
        if (left == 0) {
            // One last check at the deadline, so a state reached during the final pause still
            // counts.
            return condition();
        }
        pollfd entry{wakeFd, POLLIN, 0};
        // A count of 0 makes poll a plain sleep.
        const int ready = ::poll(&entry, wakeFd >= 0 ? 1 : 0, std::min(pauseMs, left));
        if (ready > 0) {
            // A ready descriptor stays ready until someone reads it: from now
            // on only the pause paces the checks.
            wakeFd = -1;
        }
        pauseMs = std::min(pauseMs * 2, 50);
    }
    return true;
}

} // namespace Testing
