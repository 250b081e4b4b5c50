// Device names for ports on other machines: what is taken, what is refused.
#include <gtest/gtest.h>

#include "os/RemoteAddress.h"

using pelcomm::os::ParseRemoteAddress;
using pelcomm::os::TRemoteAddress;
using pelcomm::os::TRemoteKind;

TEST(RemoteAddress, TheTwoSchemesWithNamesAddressesAndOptions) {
  struct TCase {
    const char* Name;
    TRemoteKind Kind;
    const char* Host;
    unsigned Port;
  } cases[] = {
      {"rfc2217://127.0.0.1:2000", TRemoteKind::ComPort, "127.0.0.1", 2000},
      {"rfc2217://reader-7.lab.example:4001", TRemoteKind::ComPort, "reader-7.lab.example", 4001},
      {"rfc2217://[::1]:1", TRemoteKind::ComPort, "::1", 1},
      {"rfc2217://[fe80::1:2]:65535/", TRemoteKind::ComPort, "fe80::1:2", 65535},
      {"rfc2217://host:7000?ign_set_control", TRemoteKind::ComPort, "host", 7000},
      {"rfc2217://host:7000?ign_set_control&poll_modem&logging=debug", TRemoteKind::ComPort, "host", 7000},
      {"socket://10.0.0.2:23", TRemoteKind::RawTcp, "10.0.0.2", 23},
      {"socket://pi:3000?logging=info", TRemoteKind::RawTcp, "pi", 3000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(pelcomm::os::IsRemoteName(c.Name));
    TRemoteAddress a;
    ASSERT_TRUE(ParseRemoteAddress(c.Name, a));
    EXPECT_EQ(a.Kind, c.Kind);
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
  }
}

TEST(RemoteAddress, MalformedNamesAreRefused) {
  const char* bad[] = {
      "rfc2217://", "rfc2217://host", "rfc2217://host:", "rfc2217://:2000", "rfc2217://host:0",
      "rfc2217://host:65536", "rfc2217://host:20a0", "rfc2217://host:123456", "rfc2217://ho st:2000",
      "rfc2217://host:2000?", "rfc2217://host:2000?timeout=1", "rfc2217://host:2000?bogus",
      "rfc2217://[::1:2000", "rfc2217://[::1]2000", "rfc2217://[]:2000", "rfc2217://[g::1]:2000",
      "rfc2217://host:2000/path", "rfc2217://user@host:2000", "socket://host:2000?ign_set_control",
      "rfc2217://host:-1",
  };
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    TRemoteAddress a;
    EXPECT_FALSE(ParseRemoteAddress(name, a));
  }
}

TEST(RemoteAddress, LocalPathsAreNoRemoteNames) {
  for (const char* name : {"/dev/pts/3", "COM1", "", "rfc2217:/host:1", "tcp://host:1", "RFC2217://h:1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pelcomm::os::IsRemoteName(name));
  }
}
