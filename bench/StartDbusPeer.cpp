// The D-Bus side of the start benchmark (start_bench.py, bench/README.md), on libdbus, one thread each:
//
//   tessaril_start_dbus_peer serve          the activatable service: started by dbus-daemon for its name,
//                                           it owns the name and answers the method "Status" until its
//                                           bus goes away
//   tessaril_start_dbus_peer ask ADDRESS    calls "Status" on that name through the bus at ADDRESS (which
//                                           activates the service) and prints "answered <ns>"
//                                           (CLOCK_MONOTONIC) at the reply
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>

#include "bench/BenchProcess.h"

namespace {

const char* const kName = "com.tessaril.StartBench";
const char* const kPath = "/com/tessaril/StartBench";
const char* const kInterface = "com.tessaril.StartBench";

int fail(const char* what, const DBusError& error) {
    std::fprintf(stderr, "start dbus peer: %s: %s\n", what,
                 error.message != nullptr ? error.message : "failed");
    return 2;
}

DBusHandlerResult answer(DBusConnection* connection, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, kInterface, "Status")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* status = "running";
    DBusMessage* reply = dbus_message_new_method_return(message);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID);
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

int serve() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_STARTER, &error);
    if (connection == nullptr) {
        return fail("connect", error);
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_connection_add_filter(connection, answer, nullptr, nullptr);
    if (dbus_bus_request_name(connection, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        return fail("own the name", error);
    }
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}

int ask(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        return fail("connect", error);
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    DBusMessage* call = dbus_message_new_method_call(kName, kPath, kInterface, "Status");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 25000, &error);
    const int64_t now = BenchProcess::monotonicNs();
    dbus_message_unref(call);
    if (reply == nullptr) {
        return fail("Status", error);
    }
    dbus_message_unref(reply);
    std::printf("answered %lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return serve();
    }
    if (argc == 3 && std::strcmp(argv[1], "ask") == 0) {
        return ask(argv[2]);
    }
    std::fprintf(stderr, "usage: tessaril_start_dbus_peer serve | ask ADDRESS\n");
    return 2;
}
