#pragma once
// A bus that accepts connections and never answers, as a dbus-daemon that
// hangs does: a socket listening at a path of the test's, whose connections
// the kernel completes and the test takes in and holds, never reading or
// writing a byte. Nothing runs on its own: the test takes a connection in
// when it needs to know that one came.
#include <chrono>
#include <string>
#include <vector>

#include "testing/TestSupport.h"

namespace Testing {

class MuteBus {
public:
    // Listens at `path`, whose folder must exist; a failure is reported to
    // gtest (listening() then says false).
    explicit MuteBus(std::string path);
    // Closes every connection and the socket, and removes its file.
    ~MuteBus();
    MuteBus(const MuteBus&) = delete;
    MuteBus& operator=(const MuteBus&) = delete;

    bool listening() const { return m_listener >= 0; }
    // The D-Bus address of the socket ("unix:path=...").
    std::string address() const { return "unix:path=" + m_path; }
    // Takes in the next connection made to the socket, waiting up to
    // `timeout` for one; false when none came.
    bool accept(std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    std::string m_path;
    int m_listener = -1;
    std::vector<int> m_accepted;
};

} // namespace Testing
