// The D-Bus side of the paced benchmark (PacedBench.cpp): a sender and a receiver on libdbus, each one
// thread, doing what the bus's engines do there at the same pace with the same body.
//
// One-way: the sender emits a signal with the body; the receiver has a match rule for it and counts.
// Request/reply: the receiver owns a name and returns the body from a method; the sender calls it without
// blocking and takes the replies between its sends, timing each call from its send to its reply.
// Back-to-back: the sender makes one blocking call at a time with a 256-character body.
// Both speak the protocol of bench/Paced.h on stdin and stdout.
#include <dbus/dbus.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/Paced.h"

namespace {

using Paced::monotonicNs;

const char* const kName = "com.tessaril.PacedBench";
const char* const kPath = "/com/tessaril/PacedBench";
const char* const kInterface = "com.tessaril.PacedBench";
const char* const kBody =
    "{\"bench\":\"paced\",\"text\":\"0123456789abcdef0123456789abcdef0123456789abcdef\"}";

DBusConnection* connect(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        std::fprintf(stderr, "paced dbus peer: %s\n",
                     error.message != nullptr ? error.message : "no connection");
        std::exit(2);
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

std::atomic<uint64_t> gReceived{0};

DBusHandlerResult receive(DBusConnection* connection, DBusMessage* message, void*) {
    if (dbus_message_is_signal(message, kInterface, "OneWay")) {
        gReceived.fetch_add(1, std::memory_order_relaxed);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, kInterface, "Request")) {
        gReceived.fetch_add(1, std::memory_order_relaxed);
        const char* body = "";
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &body, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &body, DBUS_TYPE_INVALID);
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Answers "count" on stdin from a thread of its own, so the receiver's thread only serves the bus; the
// process leaves at the end of stdin.
void serveCounts() {
    std::thread([] {
        std::string line;
        while (Paced::readLine(0, line)) {
            if (line == "count") {
                Paced::say("count " + std::to_string(gReceived.load()));
            }
        }
        std::_Exit(0);
    }).detach();
}

int runReceiver(const std::string& mode, const char* address) {
    DBusConnection* connection = connect(address);
    DBusError error;
    dbus_error_init(&error);
    if (mode == "request") {
        if (dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            std::fprintf(stderr, "paced dbus peer: cannot own the name\n");
            return 2;
        }
    } else {
        const std::string rule = std::string("type='signal',interface='") + kInterface + "'";
        dbus_bus_add_match(connection, rule.c_str(), &error);
        if (dbus_error_is_set(&error)) {
            std::fprintf(stderr, "paced dbus peer: %s\n", error.message);
            return 2;
        }
    }
    dbus_connection_add_filter(connection, receive, nullptr, nullptr);
    serveCounts();
    Paced::say("ready");
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}

struct Calls {
    std::unordered_map<dbus_uint32_t, int64_t> sentAt; // by serial, measured calls only
    std::vector<int64_t> roundTrips;
    uint64_t answered = 0;
    uint64_t failed = 0;
};

// Takes what the connection has: reads without blocking (when `read`), then every reply in the queue.
void takeReplies(DBusConnection* connection, Calls& calls, bool read = true) {
    if (read) {
        dbus_connection_read_write(connection, 0);
    }
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
        const int type = dbus_message_get_type(message);
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
            const auto found = calls.sentAt.find(dbus_message_get_reply_serial(message));
            if (found != calls.sentAt.end()) {
                if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                    calls.roundTrips.push_back(monotonicNs() - found->second);
                    ++calls.answered;
                } else {
                    ++calls.failed;
                }
                calls.sentAt.erase(found);
            }
        }
        dbus_message_unref(message);
    }
}

// Waits for the connection or stdin for at most `timeoutNs`, taking replies; true when stdin had a line
// (read into `line`).
bool serviceFor(DBusConnection* connection, Calls& calls, int64_t timeoutNs, std::string& line) {
    int fd = -1;
    dbus_connection_get_unix_fd(connection, &fd);
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    const timespec limit{static_cast<time_t>(timeoutNs / 1000000000),
                         static_cast<long>(timeoutNs % 1000000000)};
    if (ppoll(fds, 2, &limit, nullptr) <= 0) {
        return false;
    }
    if (fds[0].revents != 0) {
        takeReplies(connection, calls);
    }
    if (fds[1].revents != 0) {
        if (!Paced::readLine(0, line)) {
            std::exit(0);
        }
        return true;
    }
    return false;
}

// One request at a time, each made once the one before it is answered: a blocking call, as a client that
// waits for its answer makes it.
int runBackToBack(DBusConnection* connection, double seconds) {
    const std::string text = Paced::backToBackBody();
    Paced::say("ready");
    Calls calls;
    auto callOnce = [&](bool measuring) {
        DBusMessage* message = dbus_message_new_method_call(kName, kPath, kInterface, "Request");
        const char* body = text.c_str();
        dbus_message_append_args(message, DBUS_TYPE_STRING, &body, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        const int64_t start = monotonicNs();
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, 10000, &error);
        const int64_t end = monotonicNs();
        dbus_message_unref(message);
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        if (measuring) {
            if (reply != nullptr) {
                calls.roundTrips.push_back(end - start);
                ++calls.answered;
            } else {
                ++calls.failed;
            }
        }
        dbus_error_free(&error);
    };
    std::string line;
    do {
        callOnce(false);
    } while (!(Paced::stdinLine(0, line) && line == "go"));
    uint64_t sent = 0;
    const int64_t end = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
    while (monotonicNs() < end) {
        callOnce(true);
        ++sent;
    }
    return Paced::finishSender(sent, calls.answered, calls.failed, calls.roundTrips);
}

int runSender(const std::string& mode, double rate, double seconds, const char* address) {
    DBusConnection* connection = connect(address);
    if (mode == "idle") {
        serveCounts();
        Paced::say("ready");
        while (dbus_connection_read_write_dispatch(connection, -1)) {
        }
        return 0;
    }
    const bool request = mode == "request" || mode == "backtoback";
    if (request) {
        while (!dbus_bus_name_has_owner(connection, kName, nullptr)) {
            usleep(10000);
        }
    }
    if (mode == "backtoback") {
        return runBackToBack(connection, seconds);
    }
    Paced::say("ready");
    Calls calls;
    bool measuring = false;
    auto sendOne = [&](uint64_t) {
        DBusMessage* message = request ? dbus_message_new_method_call(kName, kPath, kInterface, "Request")
                                       : dbus_message_new_signal(kPath, kInterface, "OneWay");
        const char* body = kBody;
        dbus_message_append_args(message, DBUS_TYPE_STRING, &body, DBUS_TYPE_INVALID);
        dbus_uint32_t serial = 0;
        const int64_t now = monotonicNs();
        dbus_connection_send(connection, message, &serial);
        dbus_connection_flush(connection);
        dbus_message_unref(message);
        if (request && measuring) {
            calls.sentAt.emplace(serial, now);
        }
        // The flush may have read replies into the queue, where no poll sees them.
        takeReplies(connection, calls, false);
    };
    std::string line;
    Paced::Pacer pacer{rate};
    (void)pacer.run(-1, sendOne, [&](int64_t timeoutNs) {
        return !(serviceFor(connection, calls, timeoutNs, line) && line == "go");
    });
    measuring = true;
    const uint64_t sent = pacer.run(static_cast<int64_t>(seconds * 1e9), sendOne, [&](int64_t timeoutNs) {
        (void)serviceFor(connection, calls, timeoutNs, line);
        return true;
    });
    const int64_t giveUp = monotonicNs() + 5000000000LL;
    while (request && !calls.sentAt.empty() && monotonicNs() < giveUp) {
        (void)serviceFor(connection, calls, 100000000, line);
    }
    return Paced::finishSender(sent, calls.answered, calls.failed, calls.roundTrips);
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string role = argc >= 2 ? argv[1] : "";
    if (role == "--receiver" && argc >= 4) {
        return runReceiver(argv[2], argv[3]);
    }
    if (role == "--sender" && argc >= 6) {
        return runSender(argv[2], std::atof(argv[3]), std::atof(argv[4]), argv[5]);
    }
    std::fprintf(stderr, "usage: %s --receiver MODE ADDRESS | --sender MODE RATE SECONDS ADDRESS\n", argv[0]);
    return 1;
}
