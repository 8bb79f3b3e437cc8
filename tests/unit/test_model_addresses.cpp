#include "model/addresses.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace tolvane::model;

namespace {

bool loopback_ipv6_available() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST(LocalAddress, SourceAddressTowardTheProbeHost) {
    EXPECT_EQ(local_address(AF_INET, "127.0.0.1"), Address("127.0.0.1"));
    EXPECT_EQ(local_address(AF_INET, "localhost"), Address("127.0.0.1"));
    if (loopback_ipv6_available()) {
        EXPECT_EQ(local_address(AF_INET6, "::1"), Address("::1"));
    }
}

// Only names that fail without asking a name server: tests stay on loopback.
TEST(LocalAddress, EveryFailureIsFalse) {
    EXPECT_EQ(local_address(AF_INET, "::1"), std::nullopt);        // wrong family for the name
    EXPECT_EQ(local_address(AF_INET6, "127.0.0.1"), std::nullopt);  // likewise
    EXPECT_EQ(local_address(12345, "127.0.0.1"), std::nullopt);    // unsupported family
}

}  // namespace
