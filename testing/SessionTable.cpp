/*
 * Keeps the root's session table folder. A TableSessions empties and creates the folder and points
 * the system bus variable at a missing socket; its destructor empties the folder again and
 * restores the variable. write() and remove() change single entries.
 */
#include "testing/SessionTable.h"

#include <fcntl.h>
#include <pwd.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/TestSupport.h"

namespace Testing {
namespace {

// FTW_DEPTH visits a folder's entries before the folder itself, so each folder is empty when it is
// removed. Returning 0 keeps walking past a failed removal.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

constexpr const char* kAddress = "DBUS_SYSTEM_BUS_ADDRESS";

} // namespace

std::string sessionTableFolder() {
    return rootFolder() + "/run/tessaril/sessions";
}

std::string ownUserName() {
    const passwd* me = ::getpwuid(::geteuid());
    return me != nullptr ? me->pw_name : "";
}

TableSessions::TableSessions() {
    const char* previous = std::getenv(kAddress);
    m_hadAddress = previous != nullptr;
    if (m_hadAddress) {
        m_previousAddress = previous;
    }
    ::setenv(kAddress, ("unix:path=" + rootFolder() + "/no-system-bus").c_str(), 1);
    const std::string folder = sessionTableFolder();
    ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // Each level is created in turn because mkdir makes one folder at a time. Folders that already
    // exist make mkdir fail without effect, and the chmod below sets 0755 whatever the umask.
    for (const std::string& path : {rootFolder() + "/run", rootFolder() + "/run/tessaril", folder}) {
        ::mkdir(path.c_str(), 0755);
    }
    ::chmod(folder.c_str(), 0755);
}

TableSessions::~TableSessions() {
    const std::string folder = sessionTableFolder();
    ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (m_hadAddress) {
        ::setenv(kAddress, m_previousAddress.c_str(), 1);
    } else {
        ::unsetenv(kAddress);
    }
}

bool TableSessions::write(const std::string& name, const std::string& content) const {
    const std::string folder = sessionTableFolder();
    const std::string temporary = folder + "/." + name + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure; the method then returns before the rename, so the entry is
    // not replaced.
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    // rename swaps the entry in one step, so a reader sees old or new content, never a partial
    // file; entry "3" goes through ".3.tmp".
    return written && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
}

bool TableSessions::remove(const std::string& name) const {
    return ::unlink((sessionTableFolder() + "/" + name).c_str()) == 0;
}

} // namespace Testing
