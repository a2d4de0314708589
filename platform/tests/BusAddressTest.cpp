// The D-Bus address of a bus socket: the bytes an address may carry as they
// are stay, every other byte of the path is %-escaped, so a plain path's
// address is the path as it was.
#include "dbus/BusAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BusAddressTest, EscapesEveryByteAnAddressMayNotCarry) {
    struct Case {
        const char* name;
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"plain path", "/run/user/1000/bus", "/run/user/1000/bus"},
        {"every byte kept", "-_/.\\*AZaz09", "-_/.\\*AZaz09"},
        {"space", "/a b", "/a%20b"},
        {"entry and key separators", "/a,b;c=d:e", "/a%2cb%3bc%3dd%3ae"},
        {"per cent sign", "/100%", "/100%25"},
        {"quotes and XML's own", "/'\"&<>", "/%27%22%26%3c%3e"},
        {"outside ASCII", "/caf\xC3\xA9", "/caf%c3%a9"},
        {"control and high bytes", std::string("\x01\x7F\xFF\0", 4), "%01%7f%ff%00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Platform::BusAddress::escaped(c.value), c.escaped);
        EXPECT_EQ(Platform::BusAddress::ofSocket(c.value), "unix:path=" + c.escaped);
    }
}

} // namespace
