// tessaril-svcctl: hands any control, with an event type and raw event bytes,
// to a running service through its supervisor (the administrator only: the
// control socket is 0600 and the supervisor checks the peer). For the events
// the system would send (power, session changes) and for tests.
//
//   tessaril-svcctl <service> <control> [<event type> [<event bytes in hex>]]
//
// Numbers are decimal or 0x-hex. Prints "result <code> state <state>" and
// exits 0 when the handler returned 0, 1 when it did not, 2 on bad usage.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "services/ServiceControl.h"
#include "win32/Numbers.h"

namespace {

namespace SC = Platform::ServiceControl;

// Decimal, hex after 0x, octal after a leading 0.
bool number(const char* text, uint32_t& out) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 1 && digits[0] == '0') {
        const bool hexadecimal = digits[1] == 'x' || digits[1] == 'X';
        base = hexadecimal ? 16 : 8;
        digits.remove_prefix(hexadecimal ? 2 : 1);
    }
    const std::optional<uint32_t> value = Platform::parseNumber<uint32_t>(digits, base);
    if (!value) {
        return false;
    }
    out = *value;
    return true;
}

bool hexBytes(const std::string& text, std::vector<BYTE>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::optional<BYTE> value =
            Platform::parseNumber<BYTE>(std::string_view(text).substr(i, 2), 16);
        if (!value) {
            return false;
        }
        out.push_back(*value);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tessaril-svcctl <service> <control> [<event type> [<event bytes in hex>]]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        return usage();
    }
    const std::wstring name = Platform::fromNativePath(argv[1]);
    SC::WireMessage request = SC::message(SC::Kind::Control);
    std::vector<BYTE> data;
    if (!SC::validName(name.c_str()) || !number(argv[2], request.control) ||
        (argc > 3 && !number(argv[3], request.eventType)) || (argc > 4 && !hexBytes(argv[4], data)) ||
        data.size() > SC::kMaxEventData) {
        return usage();
    }
    request.length = static_cast<uint32_t>(data.size());
    std::vector<BYTE> packet(sizeof request + data.size());
    std::memcpy(packet.data(), &request, sizeof request);
    if (!data.empty()) {
        std::memcpy(packet.data() + sizeof request, data.data(), data.size());
    }
    const std::string path = SC::folder(name) + "/control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Platform::Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket || path.size() >= sizeof address.sun_path) {
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    DWORD result = ERROR_SUCCESS;
    SC::WireMessage reply;
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        result = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    } else if (::send(socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(packet.size()) ||
               ::recv(socket.get(), &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) {
        result = ERROR_SERVICE_NOT_ACTIVE;
    } else {
        result = reply.result;
    }
    std::printf("result %u state %u\n", result, result == ERROR_SUCCESS ? reply.status.dwCurrentState : 0u);
    return result == ERROR_SUCCESS ? 0 : 1;
}
