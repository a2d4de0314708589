// Named pipes in message mode over Unix stream sockets.
//
// Framing (Framing.cpp): each message is a 4-byte little-endian length and
// the bytes, read through a read-ahead buffer per connection.
//
// Overlapped I/O without a thread: an operation that cannot finish at once
// stays in its pipe end (one read, one write and one connect slot per end,
// so nothing is allocated per message) and is attached to the event of its
// OVERLAPPED. A wait that includes the event polls the operation's socket as
// well, and trying the event lets the operation progress; when it completes
// it writes the OVERLAPPED (Internal = the Win32 code, InternalHigh = the
// count), detaches itself and sets the event. GetOverlappedResult also lets
// it progress, and a synchronous call drives its own operation in poll().
//
// Locks: an end's mutex, then an event's attachment lock (complete() detaches
// while holding the end's mutex); an event calls into an operation only after
// releasing its own lock. The listener table's lock comes after an end's.
//
// Lifetimes: an attached event holds the end alive (an aliasing pointer to
// the operation slot), and the operation holds its event until it completes.
// CloseHandle, CancelIoEx and DisconnectNamedPipe complete what is pending,
// which breaks that cycle and wakes whoever waits.
//
// Who speaks: a server end receives with SO_PASSCRED, so the kernel hands
// over the sending process with every read and never joins the bytes of two
// senders in one. The listening socket has it, and each accepted socket
// inherits it from there: set after accept(), it would leave what a client
// sent between the accept and the setsockopt without a sender (pid 0), and a
// client that speaks at once would be taken for a stranger. Bytes from any
// process but the one that connected (a child it forked keeps the socket,
// say) end the connection: the check made of the connecting process says
// nothing about another one. The connecting process is held by a pidfd taken
// at accept. Its bytes stay its own once it has ended: a client may write and
// exit at once, and what it wrote is read after its end. The kernel stamps
// each write with the writer's pid when it is sent, but a pid alone names a
// process only while that process holds it; once the connected process has
// been reaped, its pid may be given to a new process, and one that holds the
// socket too (it inherited it from a process that kept it) could write under
// that same pid. So bytes stamped with the connected pid count as its own
// when
// - the connected process still holds its pid after the read (it runs, or it
//   has ended and is not reaped yet): nobody else can have had that pid
//   since the connection was made, and every byte read was sent before; or
// - the kernel hands over the sender's pidfd with the read and pidfds carry
//   an identity (the pidfd file system, Linux 6.9): the sender's pidfd and
//   the connected one name the same process, which a reused pid cannot fake.
// The sender's pidfd (SO_PASSPIDFD, Linux 6.5) costs a descriptor per read,
// so it is asked for only once the connected process is seen to have ended,
// from the next read on. Bytes that neither rule vouches for end the
// connection like a stranger's: that happens only on kernels that cannot
// name a reaped sender (before 6.17), or when the connected process ends
// and is reaped between the check before a read and the one after it.
//
// Clients close themselves to tracers: an admitted client is trusted for the
// code it runs, and a tracer of the same user could change that code or
// speak through it. So a client end makes its process non-dumpable before it
// connects (from then on no process of its user may attach to it or read its
// memory, and it leaves no core file), except in a process of the root's
// owner: whoever could trace that one is the administrator, who can do as
// much to the server itself, and a server that runs unprivileged under a
// local root could not check a non-dumpable client of its own user at all.
// The server does not take that step on trust, as a seccomp filter of the
// client's user can answer it without doing it: it checks what the kernel
// shows of the client (PlatformGetProcessExposure).
//
// A message longer than PLATFORM_PIPE_MAX_MESSAGE_SIZE ends the connection
// as soon as its length arrives, before any of its body is read.
#include "win32/Pipes.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "pipes/Framing.h"
#include "pipes/PipeInternal.h"
#include "trust/LoadEnvironment.h"
#include "trust/ProcessImage.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Process.h"
#include "win32/Strings.h"

// The connecting process's pidfd and each sender's (Linux 6.5), where the C
// library's headers predate them.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace Platform::Pipes {
namespace {

using SysCalls::retry;

// What Internal holds while an operation is pending (as STATUS_PENDING).
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

// The prefix of this part's log lines.
constexpr std::wstring_view kLog = L"Tessaril platform: pipes: ";

bool startsWithPrefix(std::wstring_view name) noexcept {
    if (name.size() < kPipePrefix.size()) {
        return false;
    }
    for (size_t i = 0; i < kPipePrefix.size(); ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != kPipePrefix[i]) {
            return false;
        }
    }
    return true;
}

std::string pipeFolder() {
    return std::string(PlatformRuntimeFolder()) + "/pipe";
}

// The socket path of a pipe name: the first 32 hex digits of SHA-256 over the
// name with A-Z lowered, as UTF-16LE. False with the last error set.
bool socketPath(LPCWSTR name, std::string& path) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::wstring lower(name);
    if (!startsWithPrefix(lower) || lower.size() == kPipePrefix.size()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    const std::string bytes = Platform::toUtf16Le(lower);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < 16; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    path = pipeFolder() + "/" + hex;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        Platform::logLine(kLog, L"the socket path of pipe " + lower +
                                    L" is longer than a socket address allows: " +
                                    Platform::fromNativePath(path));
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

sockaddr_un socketAddress(const std::string& path) noexcept {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1); // length checked by socketPath
    return address;
}

// A folder on the way to the sockets must be the root owner's and closed to
// others, so nobody else can plant or swap a socket there.
DWORD checkFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : PlatformErrnoToWin32(errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != PlatformRootOwner() || (st.st_mode & 0022) != 0) {
        Platform::logLine(kLog, L"refusing the pipe folder " + Platform::fromNativePath(folder) +
                                    L": it is not a folder of the root's owner closed to others");
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Makes <root>/run/tessaril/pipe as needed (0755, the root owner's) and checks
// the runtime folder and the pipe folder.
DWORD preparePipeFolder(bool create) {
    const std::string runtime = PlatformRuntimeFolder();
    const std::string folders[] = {SysCalls::parentOf(runtime), runtime, pipeFolder()};
    for (const std::string& folder : folders) {
        if (create && ::mkdir(folder.c_str(), 0755) == 0) {
            ::chmod(folder.c_str(), 0755); // whatever the umask took away
            if (::geteuid() == 0 && PlatformRootOwner() != 0 &&
                ::lchown(folder.c_str(), PlatformRootOwner(), -1) != 0) {
                Platform::logLine(kLog, L"cannot hand the pipe folder to the root's owner");
            }
        } else if (create && errno != EEXIST) {
            const int err = errno;
            Platform::logLine(kLog, L"cannot make the pipe folder " + Platform::fromNativePath(folder));
            return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(err);
        }
    }
    for (size_t i = 1; i < 3; ++i) {
        const DWORD err = checkFolder(folders[i]);
        if (err != ERROR_SUCCESS) {
            return err;
        }
    }
    return ERROR_SUCCESS;
}

// ---- listeners ----------------------------------------------------------

// The listening socket that every server instance of one name in this
// process shares; bound by the first instance, removed with the last.
struct Listener {
    std::string path;
    Platform::Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    DWORD maxInstances = 0;
    DWORD instances = 0; // guarded by the table's mutex
};

struct ListenerTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Listener>> byPath;
};

ListenerTable& listeners() noexcept {
    static ListenerTable* table = new ListenerTable; // used while the process exits
    return *table;
}

constexpr int kOn = 1;

Platform::Fd newSocket() noexcept {
    return Platform::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Binds and listens at `path`. A socket file that nobody answers on is left
// over from a server that ended without removing it and is replaced; one that
// answers belongs to a live server (231).
DWORD bindListener(Listener& listener) {
    const sockaddr_un address = socketAddress(listener.path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Platform::Fd fd = newSocket();
        if (!fd) {
            return PlatformErrnoToWin32(errno);
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            struct stat st {};
            if (::chmod(listener.path.c_str(), 0666) != 0 ||
                (::geteuid() == 0 && PlatformRootOwner() != 0 &&
                 ::lchown(listener.path.c_str(), PlatformRootOwner(), -1) != 0) ||
                ::lstat(listener.path.c_str(), &st) != 0 ||
                ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &kOn, sizeof kOn) != 0 ||
                ::listen(fd.get(), SOMAXCONN) != 0) {
                const int err = errno;
                ::unlink(listener.path.c_str());
                fd.reset();
                Platform::logLine(kLog, L"cannot set up the pipe socket " +
                                            Platform::fromNativePath(listener.path));
                return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(err);
            }
            listener.fd = std::move(fd);
            listener.dev = st.st_dev;
            listener.ino = st.st_ino;
            return ERROR_SUCCESS;
        }
        const int err = errno;
        fd.reset();
        if (err == EACCES || err == EPERM) {
            return ERROR_ACCESS_DENIED;
        }
        if (err != EADDRINUSE || attempt == 1) {
            return err == EADDRINUSE ? ERROR_PIPE_BUSY : PlatformErrnoToWin32(err);
        }
        struct stat st {};
        if (::lstat(listener.path.c_str(), &st) != 0) {
            continue; // gone meanwhile
        }
        if (!S_ISSOCK(st.st_mode)) {
            Platform::logLine(kLog, L"something other than a socket sits at " +
                                        Platform::fromNativePath(listener.path));
            return ERROR_ACCESS_DENIED;
        }
        Platform::Fd probe = newSocket();
        if (!probe) {
            return PlatformErrnoToWin32(errno);
        }
        const int connected = retry([&] {
            return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        });
        const int probeErr = errno;
        probe.reset();
        if (connected == 0 || probeErr == EAGAIN || probeErr == EINPROGRESS) {
            return ERROR_PIPE_BUSY; // another server has the name
        }
        if (probeErr != ECONNREFUSED) {
            return PlatformErrnoToWin32(probeErr);
        }
        Platform::logLine(kLog,
                          L"replacing a stale pipe socket at " + Platform::fromNativePath(listener.path));
        ::unlink(listener.path.c_str());
    }
    return ERROR_PIPE_BUSY;
}

void releaseListener(const std::shared_ptr<Listener>& listener) noexcept {
    ListenerTable& table = listeners();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (--listener->instances != 0) {
        return;
    }
    auto found = table.byPath.find(listener->path);
    if (found != table.byPath.end() && found->second == listener) {
        table.byPath.erase(found);
    }
    struct stat st {};
    if (::lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->dev &&
        st.st_ino == listener->ino) {
        ::unlink(listener->path.c_str());
    }
    listener->fd.reset();
}

// ---- busy servers -----------------------------------------------------------

enum class Backlog { NotListening, Room, Full, Unknown };

// Whether a listening socket is bound to the file `st` and whether its queue
// of clients not yet accepted is full, as the kernel's socket diagnostics
// report it. Asking does not connect, so the server sees nothing.
Backlog backlogOf(const struct stat& st) {
    const Platform::Fd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket) {
        return Backlog::Unknown;
    }
    const int fd = socket.get();
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = 1u << 10; // TCP_LISTEN
    query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
    if (retry([&] { return ::send(fd, &query, sizeof query, 0); }) != static_cast<ssize_t>(sizeof query)) {
        return Backlog::Unknown;
    }
    Backlog result = Backlog::NotListening;
    constexpr size_t kBufferSize = 32768;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    for (bool done = !buffer; !done;) {
        const ssize_t n = retry([&] { return ::recv(fd, buffer.get(), kBufferSize, 0); });
        if (n <= 0) {
            result = Backlog::Unknown;
            break;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer.get());
        for (size_t left = static_cast<size_t>(n); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                result = Backlog::Unknown;
                done = true;
                break;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributesLeft = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            bool same = false;
            bool full = false;
            for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
                 RTA_OK(attribute, attributesLeft); attribute = RTA_NEXT(attribute, attributesLeft)) {
                if (attribute->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_vfs)) {
                    const auto* vfs = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
                    // The kernel's own device encoding: 12 bits major, 20 bits minor.
                    same = vfs->udiag_vfs_ino == st.st_ino &&
                           (vfs->udiag_vfs_dev >> 20) == ::major(st.st_dev) &&
                           (vfs->udiag_vfs_dev & 0xFFFFFu) == ::minor(st.st_dev);
                } else if (attribute->rta_type == UNIX_DIAG_RQLEN &&
                           RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
                    const auto* queue = static_cast<const unix_diag_rqlen*>(RTA_DATA(attribute));
                    full = queue->udiag_rqueue > queue->udiag_wqueue; // when connect says EAGAIN
                }
            }
            if (same && result != Backlog::Room) {
                result = full ? Backlog::Full : Backlog::Room;
            }
        }
    }
    return result;
}

// ---- pipe ends ------------------------------------------------------------

enum class Side { Server, Client };
enum class OpKind { Read, Write, Connect };
enum class State { Listening, Connected, PeerGone, Closed };

class PipeEnd;

// One overlapped operation slot of an end; its fields are guarded by the
// end's mutex.
class Operation final : public PendingIo {
public:
    Operation(PipeEnd& end, OpKind kind) noexcept : m_end(end), m_kind(kind) {}
    pollfd pollTarget() noexcept override;
    void progress() noexcept override;
    OpKind kind() const noexcept { return m_kind; }

    bool pending = false;
    LPOVERLAPPED overlapped = nullptr;
    std::shared_ptr<IoEvent> event;
    unsigned char* buffer = nullptr; // read
    size_t size = 0;                 // read: room; write: the messages' bytes, lengths left out
    size_t done = 0;                 // read: bytes delivered
    FrameWriter frames;              // write
    Platform::Fd blockFd;            // an eventfd, made when a thread blocks on this slot

private:
    PipeEnd& m_end;
    OpKind m_kind;
};

class PipeEnd final : public KernelObject, private ByteSource {
public:
    PipeEnd(Side side, std::shared_ptr<Listener> listener) noexcept
        : m_side(side), m_listener(std::move(listener)) {}
    ~PipeEnd() override {
        m_fd.reset();
        if (m_listener) {
            releaseListener(m_listener);
        }
    }

    // A connected socket, with the credentials of the process at the other
    // end; taken over on success, left to the caller otherwise.
    bool adopt(Platform::Fd& socket) noexcept {
        const int fd = socket.get();
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            return false;
        }
        if (m_side == Side::Server) {
            int pidfd = -1;
            socklen_t pidfdLength = sizeof pidfd;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) != 0) {
                // Kernels before 6.5: the pid just read still names the
                // connecting process unless it has ended already, which the
                // first message's check then finds.
                if (errno != ENOPROTOOPT ||
                    (pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0u))) < 0) {
                    return false;
                }
                ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            }
            m_peerPidfd.reset(pidfd);
        }
        if (!m_frames.allocate()) {
            return false;
        }
        m_fd = std::move(socket);
        m_peerPid = static_cast<DWORD>(cred.pid);
        m_peerUid = cred.uid;
        m_senderPidfds = SenderPidfds::Off;
        m_state = State::Connected;
        m_frames.reset();
        return true;
    }

    void closing() noexcept override {
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_state = State::Closed;
            for (Operation* op : {&m_read, &m_write, &m_connect}) {
                if (op->pending) {
                    complete(*op, ERROR_OPERATION_ABORTED, 0);
                }
            }
            dropSocket();
            listener = std::move(m_listener);
        }
        if (listener) {
            releaseListener(listener);
        }
    }

    Side side() const noexcept { return m_side; }
    std::mutex& mutex() noexcept { return m_mutex; }
    Operation& slot(OpKind kind) noexcept {
        return kind == OpKind::Read ? m_read : kind == OpKind::Write ? m_write : m_connect;
    }

    // The rest runs with the mutex held.

    pollfd pollTargetLocked(const Operation& op) const noexcept {
        if (!op.pending) {
            return pollfd{-1, 0, 0};
        }
        switch (op.kind()) {
        case OpKind::Read:
            return pollfd{m_fd.get(), POLLIN, 0};
        case OpKind::Write:
            return pollfd{m_fd.get(), POLLOUT, 0};
        case OpKind::Connect:
            return pollfd{m_listener ? m_listener->fd.get() : -1, POLLIN, 0};
        }
        return pollfd{-1, 0, 0};
    }

    void progressLocked(Operation& op) noexcept {
        if (!op.pending) {
            return;
        }
        if (m_state == State::Closed) {
            complete(op, ERROR_OPERATION_ABORTED, 0);
            return;
        }
        switch (op.kind()) {
        case OpKind::Read:
            progressRead(op);
            break;
        case OpKind::Write:
            progressWrite(op);
            break;
        case OpKind::Connect:
            progressConnect(op);
            break;
        }
    }

    // Records the outcome, detaches the operation from its event and sets
    // the event; wakes a thread blocked on the slot.
    void complete(Operation& op, DWORD code, size_t count) noexcept {
        op.overlapped->Internal = code;
        op.overlapped->InternalHigh = count;
        op.pending = false;
        op.overlapped = nullptr;
        op.buffer = nullptr;
        std::shared_ptr<IoEvent> event = std::move(op.event);
        if (event) {
            event->detach(&op);
            event->set();
        }
        if (op.blockFd) {
            const uint64_t one = 1;
            (void)!::write(op.blockFd.get(), &one, sizeof one);
        }
    }

    // Ends every pending operation of `ops` matching `overlapped` (null: all)
    // with `code`; returns how many there were.
    int completeMatching(LPOVERLAPPED overlapped, DWORD code, bool includeConnect) noexcept {
        int count = 0;
        for (Operation* op : {&m_read, &m_write, &m_connect}) {
            if (op->pending && (overlapped == nullptr || op->overlapped == overlapped) &&
                (includeConnect || op->kind() != OpKind::Connect)) {
                complete(*op, code, 0);
                ++count;
            }
        }
        return count;
    }

    void dropSocket() noexcept {
        if (m_fd) {
            ::shutdown(m_fd.get(), SHUT_RDWR);
            m_fd.reset();
        }
    }

    State state() const noexcept { return m_state; }
    void setState(State state) noexcept { m_state = state; }
    DWORD peerPid() const noexcept { return m_peerPid; }
    uid_t peerUid() const noexcept { return m_peerUid; }
    // -1 on a client end.
    int peerPidfd() const noexcept { return m_peerPidfd.get(); }

    // A connected client that hung up shows as readable end-of-file; the
    // connection is then only good for DisconnectNamedPipe.
    bool peerHungUp() noexcept {
        if (m_state == State::PeerGone) {
            return true;
        }
        pollfd p{m_fd.get(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            m_state = State::PeerGone;
            return true;
        }
        return false;
    }

private:
    // recv(MSG_DONTWAIT) that, on a server end, refuses bytes another process
    // than the connected one sent: -1 with EACCES, the connection then ended.
    ssize_t receive(void* buffer, size_t size) noexcept override {
        if (m_side != Side::Server) {
            return retry([&] { return ::recv(m_fd.get(), buffer, size, MSG_DONTWAIT); });
        }
        if (m_senderPidfds == SenderPidfds::Off && !Platform::processAlive(m_peerPidfd.get())) {
            // From here on its pid alone may not tell it from a later process.
            const int on = 1;
            m_senderPidfds = ::setsockopt(m_fd.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0
                                 ? SenderPidfds::On
                                 : SenderPidfds::Unavailable;
        }
        iovec part{buffer, size};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n =
            retry([&] { return ::recvmsg(m_fd.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
        if (n < 0) {
            return n;
        }
        bool haveSender = false;
        ucred sender{};
        Platform::Fd senderPidfd;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) {
                continue;
            }
            if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
                haveSender = true;
            } else if (header->cmsg_type == SCM_PIDFD && header->cmsg_len == CMSG_LEN(sizeof(int))) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                senderPidfd.reset(fd); // negative: the kernel could not name the sender
            } else if (header->cmsg_type == SCM_RIGHTS) {
                // Descriptors a peer attached to its bytes: no message has
                // any, and kept they would be lost for good, one send after
                // another.
                const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
                    Platform::Fd(fd).reset();
                }
            }
        }
        if (n == 0) {
            return n; // the end of the stream: nobody sent anything
        }
        if (!haveSender || static_cast<DWORD>(sender.pid) != m_peerPid) {
            return refuseSender(sender.pid, L"not the connected one");
        }
        // The connected pid: its own bytes (see the head of this file)?
        switch (Platform::compareProcesses(senderPidfd.get(), m_peerPidfd.get())) {
        case Platform::ProcessIdentity::Same:
            return n;
        case Platform::ProcessIdentity::Different:
            return refuseSender(sender.pid, L"a later process given the connected one's id");
        case Platform::ProcessIdentity::Unknown:
            break;
        }
        if (!Platform::processHoldsItsId(m_peerPidfd.get())) {
            return refuseSender(sender.pid, L"which has been reaped and can no longer be told from a later "
                                            L"process given its id");
        }
        return n;
    }

    ssize_t refuseSender(pid_t sender, const std::wstring& why) noexcept {
        try {
            Platform::logLine(kLog, L"pipe client " + std::to_wstring(m_peerPid) + L": bytes from process " +
                                        std::to_wstring(sender) + L", " + why + L"; connection ended");
        } catch (...) {
            // out of memory for the line: the connection ends all the same
        }
        endConnection();
        errno = EACCES;
        return -1;
    }

    // The reader's rules ended the connection: a write still pending can
    // never finish either.
    void endConnection() noexcept {
        dropSocket();
        m_state = State::PeerGone;
        if (m_write.pending) {
            complete(m_write, ERROR_NO_DATA, 0);
        }
    }

    void readFailed(Operation& op, int err) noexcept {
        if (err == EACCES) {
            complete(op, ERROR_ACCESS_DENIED, 0);
            return;
        }
        if (err == ECONNRESET || err == EPIPE || err == 0) {
            m_state = State::PeerGone;
            complete(op, ERROR_BROKEN_PIPE, 0);
        } else {
            complete(op, PlatformErrnoToWin32(err), 0);
        }
    }

    void progressRead(Operation& op) noexcept {
        if (m_state != State::Connected && m_state != State::PeerGone) {
            complete(op, ERROR_PIPE_NOT_CONNECTED, 0);
            return;
        }
        int error = 0;
        switch (m_frames.read(*this, op.buffer, op.size, op.done, error)) {
        case FrameRead::Message:
            complete(op, ERROR_SUCCESS, op.done);
            break;
        case FrameRead::MoreData:
            complete(op, ERROR_MORE_DATA, op.done);
            break;
        case FrameRead::Pending:
            break;
        case FrameRead::TooLong:
            Platform::logLine(kLog, L"a message of " + std::to_wstring(m_frames.messageLength()) +
                                        L" bytes is longer than a pipe carries; connection ended");
            endConnection();
            complete(op, ERROR_INVALID_DATA, op.done);
            break;
        case FrameRead::Failed:
            readFailed(op, error);
            break;
        }
    }

    void progressWrite(Operation& op) noexcept {
        if (m_state == State::PeerGone) {
            complete(op, ERROR_NO_DATA, 0);
            return;
        }
        if (m_state != State::Connected) {
            complete(op, ERROR_PIPE_NOT_CONNECTED, 0);
            return;
        }
        while (!op.frames.finished()) {
            msghdr message{};
            message.msg_iov = op.frames.remaining();
            message.msg_iovlen = op.frames.remainingCount();
            const ssize_t n =
                retry([&] { return ::sendmsg(m_fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
            if (n < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    return;
                }
                if (err == EPIPE || err == ECONNRESET) {
                    m_state = State::PeerGone;
                    complete(op, ERROR_NO_DATA, 0);
                } else {
                    complete(op, PlatformErrnoToWin32(err), 0);
                }
                return;
            }
            // A stream socket takes what fits: the rest goes from where it stopped.
            op.frames.advance(static_cast<size_t>(n));
        }
        complete(op, ERROR_SUCCESS, op.size);
    }

    void progressConnect(Operation& op) noexcept {
        if (m_state != State::Listening || !m_listener || !m_listener->fd) {
            complete(op, m_state == State::Listening ? ERROR_BROKEN_PIPE : ERROR_PIPE_CONNECTED, 0);
            return;
        }
        for (;;) {
            Platform::Fd fd(retry([&] {
                return ::accept4(m_listener->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }));
            if (!fd) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    return; // another instance took the client, or none is there yet
                }
                if (err == ECONNABORTED || err == EPROTO) {
                    continue;
                }
                complete(op, PlatformErrnoToWin32(err), 0);
                return;
            }
            if (!adopt(fd)) {
                continue; // the client went away before we saw who it was
            }
            complete(op, ERROR_SUCCESS, 0);
            return;
        }
    }

    const Side m_side;
    std::mutex m_mutex;
    // Guarded by m_mutex:
    std::shared_ptr<Listener> m_listener;
    State m_state = State::Listening;
    Platform::Fd m_fd;
    DWORD m_peerPid = 0;
    uid_t m_peerUid = 0;
    Platform::Fd m_peerPidfd; // server end: the connected process
    // Server end: whether reads hand over the sender's pidfd.
    enum class SenderPidfds { Off, On, Unavailable } m_senderPidfds = SenderPidfds::Off;
    FrameReader m_frames;
    Operation m_read{*this, OpKind::Read};
    Operation m_write{*this, OpKind::Write};
    Operation m_connect{*this, OpKind::Connect};
};

pollfd Operation::pollTarget() noexcept {
    std::lock_guard<std::mutex> guard(m_end.mutex());
    return m_end.pollTargetLocked(*this);
}

void Operation::progress() noexcept {
    std::lock_guard<std::mutex> guard(m_end.mutex());
    m_end.progressLocked(*this);
}

// Blocks until the slot's operation completes: polls its descriptor and the
// slot's own eventfd, which completing from another thread writes.
void blockUntilDone(PipeEnd& end, Operation& op, std::unique_lock<std::mutex>& lock) noexcept {
    if (op.pending && !op.blockFd) {
        op.blockFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!op.blockFd) {
            end.complete(op, PlatformErrnoToWin32(errno), 0);
            return;
        }
    }
    while (op.pending) {
        pollfd fds[2] = {end.pollTargetLocked(op), pollfd{op.blockFd.get(), POLLIN, 0}};
        lock.unlock();
        (void)retry([&] { return ::poll(fds, 2, -1); });
        uint64_t count = 0;
        (void)!::read(fds[1].fd, &count, sizeof count);
        lock.lock();
        end.progressLocked(op);
    }
}

// The outcome an OVERLAPPED holds, as an entry returns it.
BOOL resultOf(const OVERLAPPED& overlapped, LPDWORD done) noexcept {
    if (done != nullptr) {
        *done = static_cast<DWORD>(overlapped.InternalHigh);
    }
    const DWORD code = static_cast<DWORD>(overlapped.Internal);
    SetLastError(code);
    return code == ERROR_SUCCESS ? TRUE : FALSE;
}

// Starts `op` on `end`: at once when it can, else pending (997) with an
// OVERLAPPED, else blocking until it completes.
BOOL startOperation(const std::shared_ptr<KernelObject>& object, PipeEnd& end, OpKind kind,
                    unsigned char* buffer, size_t size, LPDWORD done, LPOVERLAPPED overlapped,
                    const PLATFORM_PIPE_MESSAGE* messages = nullptr, size_t messageCount = 0) noexcept {
    std::shared_ptr<IoEvent> event;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        event = HandleTable::lookupAs<IoEvent>(overlapped->hEvent);
        if (!event) {
            return FALSE; // 6
        }
    }
    OVERLAPPED local{};
    std::unique_lock<std::mutex> lock(end.mutex());
    Operation& op = end.slot(kind);
    if (op.pending) {
        Platform::logLine(kLog, L"an operation of this kind is already in progress on the pipe handle");
        return failWith(ERROR_BUSY, FALSE);
    }
    if (end.state() == State::Closed) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    // A single write is a gather of one.
    const PLATFORM_PIPE_MESSAGE single{buffer, static_cast<DWORD>(size)};
    if (kind == OpKind::Write && messages == nullptr) {
        if (size > PLATFORM_PIPE_MAX_MESSAGE_SIZE) {
            Platform::logLine(kLog, L"a message of " + std::to_wstring(size) +
                                        L" bytes is longer than a pipe carries");
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        messages = &single;
        messageCount = 1;
    }
    if (event) {
        event->reset();
    }
    LPOVERLAPPED target = overlapped != nullptr ? overlapped : &local;
    target->Internal = kStatusPending;
    target->InternalHigh = 0;
    op.pending = true;
    op.overlapped = target;
    op.event = event;
    op.buffer = buffer;
    op.size = size;
    op.done = 0;
    if (kind == OpKind::Write) {
        op.buffer = nullptr;
        op.size = op.frames.frame(messages, messageCount);
    }
    end.progressLocked(op);
    if (op.pending && overlapped != nullptr) {
        if (event) {
            event->attach(std::shared_ptr<PendingIo>(object, &op));
        }
        return failWith(ERROR_IO_PENDING, FALSE);
    }
    blockUntilDone(end, op, lock);
    lock.unlock();
    return resultOf(*target, done);
}

// Makes this process non-dumpable before it connects as a client, unless
// it runs as the root's owner (see the head of this file). A process whose
// library path names a folder its user could write may map code of that
// user's at its next load by name, after its check: it does not connect
// (trust/LoadEnvironment.h).
DWORD closeToTracers() noexcept {
    if (::geteuid() == PlatformRootOwner()) {
        return ERROR_SUCCESS;
    }
    // Root's own processes are not held to it either: whoever could place
    // code for root could as well change the server.
    if (::geteuid() != 0 && !Platform::libraryPathClosed()) {
        Platform::logLine(kLog, L"refusing to connect to a pipe: the library path (LD_LIBRARY_PATH) names a "
                                L"folder that someone other than root may write");
        return ERROR_ACCESS_DENIED;
    }
    if (retry([] { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }) == 0) {
        return ERROR_SUCCESS;
    }
    const int err = errno;
    Platform::logLine(kLog, L"cannot close this process to tracers before it connects to a pipe");
    return PlatformErrnoToWin32(err);
}

std::shared_ptr<PipeEnd> pipeFromHandle(HANDLE pipe) noexcept {
    return HandleTable::lookupAs<PipeEnd>(pipe);
}

} // namespace

bool isPipeName(LPCWSTR name) noexcept {
    return name != nullptr && startsWithPrefix(name);
}

bool isPipe(const KernelObject* object) noexcept {
    return dynamic_cast<const PipeEnd*>(object) != nullptr;
}

HANDLE openClient(LPCWSTR name, DWORD creationDisposition) noexcept {
    return SysCalls::guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (creationDisposition != OPEN_EXISTING) {
            return failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        }
        std::string path;
        if (!socketPath(name, path)) {
            return INVALID_HANDLE_VALUE;
        }
        const DWORD folderError = preparePipeFolder(false);
        if (folderError != ERROR_SUCCESS) {
            return failWith(folderError, INVALID_HANDLE_VALUE);
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return failWith(errno == ENOENT ? ERROR_FILE_NOT_FOUND : PlatformErrnoToWin32(errno),
                            INVALID_HANDLE_VALUE);
        }
        if (!S_ISSOCK(st.st_mode) || st.st_uid != PlatformRootOwner()) {
            Platform::logLine(kLog, L"refusing pipe " + std::wstring(name) +
                                        L": its socket is not the root owner's");
            return failWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        }
        const DWORD closeError = closeToTracers();
        if (closeError != ERROR_SUCCESS) {
            return failWith(closeError, INVALID_HANDLE_VALUE);
        }
        Platform::Fd fd = newSocket();
        if (!fd) {
            return failWith(PlatformErrnoToWin32(errno), INVALID_HANDLE_VALUE);
        }
        const sockaddr_un address = socketAddress(path);
        if (retry([&] {
                return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }) != 0) {
            const int err = errno;
            fd.reset();
            switch (err) {
            case EAGAIN:
                return failWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
            case ECONNREFUSED:
            case ENOENT:
                return failWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE); // nobody listens
            case EACCES:
            case EPERM:
                return failWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            default:
                return failWith(PlatformErrnoToWin32(err), INVALID_HANDLE_VALUE);
            }
        }
        auto end = std::make_shared<PipeEnd>(Side::Client, nullptr);
        {
            std::lock_guard<std::mutex> guard(end->mutex());
            if (!end->adopt(fd)) {
                const int err = errno;
                return failWith(err == 0 ? ERROR_NOT_ENOUGH_MEMORY : PlatformErrnoToWin32(err),
                                INVALID_HANDLE_VALUE);
            }
            if (end->peerUid() != PlatformRootOwner()) {
                Platform::logLine(kLog, L"refusing pipe " + std::wstring(name) +
                                            L": the server does not run as the root's owner");
                return failWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE); // the end closes the socket
            }
        }
        HANDLE handle = HandleTable::insert(end);
        if (handle == nullptr) {
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

BOOL transfer(const std::shared_ptr<KernelObject>& object, void* buffer, DWORD count, LPDWORD done,
              LPOVERLAPPED overlapped, bool write) noexcept {
    auto* end = dynamic_cast<PipeEnd*>(object.get());
    if (end == nullptr) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    return startOperation(object, *end, write ? OpKind::Write : OpKind::Read,
                          static_cast<unsigned char*>(buffer), count, done, overlapped);
}

BOOL writeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages, DWORD count, LPDWORD written,
                   LPOVERLAPPED overlapped) noexcept {
    if (messages == nullptr || count == 0 || count > PLATFORM_PIPE_MAX_GATHER) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (messages[i].data == nullptr && messages[i].size != 0) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if (messages[i].size > PLATFORM_PIPE_MAX_MESSAGE_SIZE) {
            Platform::logLine(kLog, L"a message of " + std::to_wstring(messages[i].size) +
                                        L" bytes is longer than a pipe carries");
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        total += messages[i].size;
    }
    if (total > UINT32_MAX) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE); // the count would not fit
    }
    std::shared_ptr<KernelObject> object = HandleTable::lookup(pipe);
    if (!object) {
        return FALSE;
    }
    auto* end = dynamic_cast<PipeEnd*>(object.get());
    if (end == nullptr) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    return startOperation(object, *end, OpKind::Write, nullptr, 0, written, overlapped, messages, count);
}

BOOL cancel(const std::shared_ptr<KernelObject>& object, LPOVERLAPPED overlapped) noexcept {
    auto* end = dynamic_cast<PipeEnd*>(object.get());
    if (end == nullptr) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    std::lock_guard<std::mutex> guard(end->mutex());
    if (end->completeMatching(overlapped, ERROR_OPERATION_ABORTED, true) == 0) {
        return failWith(ERROR_NOT_FOUND, FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace Platform::Pipes

using Platform::failWith;
using Platform::Pipes::PipeEnd;

BOOL PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages, DWORD count,
                               LPDWORD bytesWritten, LPOVERLAPPED overlapped) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        return Platform::Pipes::writeMessages(pipe, messages, count, bytesWritten, overlapped);
    });
}

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES securityAttributes) noexcept {
    using namespace Platform::Pipes;
    return Platform::SysCalls::guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        constexpr DWORD kKnownPipeModes =
            PIPE_NOWAIT | PIPE_READMODE_MESSAGE | PIPE_TYPE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
        if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || (pipeMode & ~kKnownPipeModes) != 0 || maxInstances == 0 ||
            maxInstances > PIPE_UNLIMITED_INSTANCES) {
            return failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        }
        if ((openMode & ~(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED)) != 0 ||
            (openMode & PIPE_ACCESS_DUPLEX) != PIPE_ACCESS_DUPLEX || (openMode & FILE_FLAG_OVERLAPPED) == 0 ||
            (pipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE)) !=
                (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) ||
            (pipeMode & PIPE_NOWAIT) != 0) {
            Platform::logLine(kLog, L"only duplex, overlapped, message-mode pipes are offered");
            return failWith(ERROR_CALL_NOT_IMPLEMENTED, INVALID_HANDLE_VALUE);
        }
        BOOL daclPresent = FALSE;
        BOOL daclDefaulted = FALSE;
        PACL dacl = nullptr;
        if (securityAttributes == nullptr ||
            !GetSecurityDescriptorDacl(securityAttributes->lpSecurityDescriptor, &daclPresent, &dacl,
                                       &daclDefaulted) ||
            !daclPresent || dacl != nullptr) {
            Platform::logLine(kLog, L"a pipe socket is open to everyone: only a present, null DACL is taken");
            return failWith(ERROR_CALL_NOT_IMPLEMENTED, INVALID_HANDLE_VALUE);
        }
        std::string path;
        if (!socketPath(name, path)) {
            return INVALID_HANDLE_VALUE;
        }
        const DWORD folderError = preparePipeFolder(true);
        if (folderError != ERROR_SUCCESS) {
            return failWith(folderError, INVALID_HANDLE_VALUE);
        }
        std::shared_ptr<Listener> listener;
        {
            ListenerTable& table = listeners();
            std::lock_guard<std::mutex> guard(table.mutex);
            auto found = table.byPath.find(path);
            if (found != table.byPath.end()) {
                listener = found->second;
                if (listener->instances >= listener->maxInstances) {
                    return failWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
                }
            } else {
                listener = std::make_shared<Listener>();
                listener->path = path;
                listener->maxInstances = maxInstances;
                const DWORD err = bindListener(*listener);
                if (err != ERROR_SUCCESS) {
                    return failWith(err, INVALID_HANDLE_VALUE);
                }
                table.byPath.emplace(path, listener);
            }
            ++listener->instances;
        }
        // From here the end gives the instance back when it goes.
        std::shared_ptr<PipeEnd> end;
        try {
            end = std::make_shared<PipeEnd>(Side::Server, listener);
        } catch (...) {
            releaseListener(listener);
            throw;
        }
        HANDLE handle = Platform::HandleTable::insert(end);
        if (handle == nullptr) {
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) noexcept {
    using namespace Platform::Pipes;
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<Platform::KernelObject> object = Platform::HandleTable::lookup(pipe);
        auto* end = dynamic_cast<PipeEnd*>(object.get());
        if (end == nullptr) {
            return failWith(ERROR_INVALID_HANDLE, FALSE);
        }
        if (end->side() != Side::Server) {
            return failWith(ERROR_INVALID_FUNCTION, FALSE);
        }
        {
            std::lock_guard<std::mutex> guard(end->mutex());
            if (end->state() == State::Connected || end->state() == State::PeerGone) {
                return failWith(end->peerHungUp() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED, FALSE);
            }
        }
        const BOOL done = startOperation(object, *end, OpKind::Connect, nullptr, 0, nullptr, overlapped);
        if (done && overlapped != nullptr) {
            return failWith(ERROR_PIPE_CONNECTED, FALSE); // a client was already waiting
        }
        return done;
    });
}

BOOL DisconnectNamedPipe(HANDLE pipe) noexcept {
    using namespace Platform::Pipes;
    auto end = pipeFromHandle(pipe);
    if (!end) {
        return FALSE;
    }
    if (end->side() != Side::Server) {
        return failWith(ERROR_INVALID_FUNCTION, FALSE);
    }
    std::lock_guard<std::mutex> guard(end->mutex());
    end->completeMatching(nullptr, ERROR_BROKEN_PIPE, true);
    end->dropSocket();
    if (end->state() != State::Closed) {
        end->setState(State::Listening);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) noexcept {
    using namespace Platform::Pipes;
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!socketPath(name, path)) {
            return FALSE;
        }
        constexpr DWORD kDefaultWaitMs = 50;
        // How often a full queue is looked at again: nothing announces that
        // a server accepted, so this rare wait checks on the process clock.
        constexpr DWORD kRecheckMs = 10;
        const Platform::Clock::TimePoint deadline =
            Platform::Clock::deadlineAfter(timeOut == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultWaitMs : timeOut);
        for (;;) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
                return failWith(ERROR_FILE_NOT_FOUND, FALSE);
            }
            switch (backlogOf(st)) {
            case Backlog::NotListening:
                return failWith(ERROR_FILE_NOT_FOUND, FALSE); // left over by a server that ended
            case Backlog::Room:
            case Backlog::Unknown: // no diagnostics here: connecting will tell
                SetLastError(ERROR_SUCCESS);
                return TRUE;
            case Backlog::Full:
                break;
            }
            const DWORD left = Platform::Clock::remaining(deadline);
            if (left == 0) {
                return failWith(ERROR_SEM_TIMEOUT, FALSE);
            }
            Sleep(left < kRecheckMs ? left : kRecheckMs);
        }
    });
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) noexcept {
    auto end = Platform::Pipes::pipeFromHandle(pipe);
    if (!end) {
        return FALSE;
    }
    if (mode != nullptr && ((*mode & PIPE_NOWAIT) != 0 || (*mode & PIPE_READMODE_MESSAGE) == 0)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {
BOOL processIdOf(HANDLE pipe, PULONG processId, bool client) noexcept {
    using namespace Platform::Pipes;
    if (processId == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto end = pipeFromHandle(pipe);
    if (!end) {
        return FALSE;
    }
    const bool own = (end->side() == Side::Server) != client;
    if (own) {
        *processId = GetCurrentProcessId();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    std::lock_guard<std::mutex> guard(end->mutex());
    if (end->state() != State::Connected && end->state() != State::PeerGone) {
        return failWith(ERROR_PIPE_NOT_CONNECTED, FALSE);
    }
    *processId = end->peerPid();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
} // namespace

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) noexcept {
    return processIdOf(pipe, clientProcessId, true);
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) noexcept {
    return processIdOf(pipe, serverProcessId, false);
}

BOOL PlatformGetNamedPipeClientUserId(HANDLE pipe, PDWORD clientUserId) noexcept {
    using namespace Platform::Pipes;
    if (clientUserId == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto end = pipeFromHandle(pipe);
    if (!end) {
        return FALSE;
    }
    if (end->side() != Side::Server) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::lock_guard<std::mutex> guard(end->mutex());
    if (end->state() != State::Connected && end->state() != State::PeerGone) {
        return failWith(ERROR_PIPE_NOT_CONNECTED, FALSE);
    }
    *clientUserId = static_cast<DWORD>(end->peerUid());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD numberOfBytesTransferred,
                         BOOL wait) noexcept {
    using namespace Platform::Pipes;
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (overlapped == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        std::shared_ptr<Platform::KernelObject> object = Platform::HandleTable::lookup(file);
        if (!object) {
            return FALSE;
        }
        if (auto* end = dynamic_cast<PipeEnd*>(object.get())) {
            // The outcome is written under the end's mutex: read it there.
            std::unique_lock<std::mutex> lock(end->mutex());
            for (;;) {
                Operation* op = nullptr;
                for (OpKind kind : {OpKind::Read, OpKind::Write, OpKind::Connect}) {
                    if (end->slot(kind).pending && end->slot(kind).overlapped == overlapped) {
                        op = &end->slot(kind);
                    }
                }
                if (op == nullptr) {
                    break;
                }
                end->progressLocked(*op);
                if (!op->pending) {
                    break;
                }
                if (!wait) {
                    return failWith(ERROR_IO_INCOMPLETE, FALSE);
                }
                if (overlapped->hEvent == nullptr) {
                    blockUntilDone(*end, *op, lock);
                    break;
                }
                // Waiting on the event drives the operation.
                HANDLE event = overlapped->hEvent;
                lock.unlock();
                const DWORD waited = WaitForSingleObject(event, INFINITE);
                lock.lock();
                if (waited != WAIT_OBJECT_0) {
                    return FALSE;
                }
            }
            return resultOf(*overlapped, numberOfBytesTransferred);
        }
        // Other handles complete their operations before returning.
        if (overlapped->Internal == kStatusPending) {
            return failWith(ERROR_IO_INCOMPLETE, FALSE);
        }
        return resultOf(*overlapped, numberOfBytesTransferred);
    });
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) noexcept {
    return Platform::SysCalls::guarded(DWORD{0}, [&]() -> DWORD {
        if (module != nullptr || fileName == nullptr || size == 0) {
            return failWith(ERROR_INVALID_PARAMETER, DWORD{0});
        }
        std::wstring image(32768, L'\0');
        DWORD length = static_cast<DWORD>(image.size());
        if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
            return 0;
        }
        if (length < size) {
            std::wmemcpy(fileName, image.data(), length + 1);
            SetLastError(ERROR_SUCCESS);
            return length;
        }
        std::wmemcpy(fileName, image.data(), size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    });
}
