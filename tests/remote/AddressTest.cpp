// Device names for ports on other machines: what is taken, what is refused.
#include <gtest/gtest.h>

#include <string>

#include "PelComm32.h"
#include "os/remote/RemoteAddress.h"

using pelcomm::os::ParseRemoteAddress;
using pelcomm::os::TRemoteAddress;
using pelcomm::os::TRemoteKind;

// Each row goes through the parser and the parts it returns are compared with the table. Options
// such as "?ign_set_control&poll_modem" only have to be accepted here: none of the checks looks at
// what they set.
TEST(RemoteAddress, TheTwoSchemesWithNamesAddressesAndOptions) {
  struct TCase {
    const char* Name;
    TRemoteKind Kind;
    const char* Host;
    // The rows include both ends of the accepted range, 1 and 65535; 0 and 65536 are among the
    // refusals below.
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
    // A fresh address for each row, so a field left over from the row before cannot satisfy the
    // checks.
    TRemoteAddress a;
    // Fatal, unlike the comparisons below: without a successful parse there are no parts to
    // compare, and the remaining rows are not run.
    ASSERT_TRUE(ParseRemoteAddress(c.Name, a));
    EXPECT_EQ(a.Kind, c.Kind);
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
  }
}

// Each refusal names the part that is wrong, so a usage error can say it.
TEST(RemoteAddress, MalformedNamesAreRefusedNamingTheBadPart) {
  const struct {
    const char* Name;
    // A fragment that has to occur somewhere in the message, not the whole of it: the row for
    // "20a0" pins only the quoted port, the one for "0" the range as well.
    const char* Says;
  } bad[] = {
      {"rfc2217://", "no host and port"},
      {"rfc2217://host", "no port after \"host\""},
      {"rfc2217://host:", "no port after \"host\""},
      {"rfc2217://:2000", "no host before \":2000\""},
      {"rfc2217://host:0", "port \"0\" is not a number from 1 to 65535"},
      {"rfc2217://host:65536", "port \"65536\" is not a number from 1 to 65535"},
      {"rfc2217://host:20a0", "port \"20a0\""},
      {"rfc2217://host:123456", "port \"123456\""},
      {"rfc2217://host:-1", "port \"-1\""},
      {"rfc2217://ho st:2000", "host \"ho st\""},
      {"rfc2217://user@host:2000", "host \"user@host\""},
      {"rfc2217://host:2000?", "nothing after \"?\""},
      {"rfc2217://host:2000?timeout=1", "unknown option \"timeout=1\""},
      {"rfc2217://host:2000?bogus", "unknown option \"bogus\""},
      {"rfc2217://host:2000?ign_set_control&&poll_modem", "an empty option"},
      {"socket://host:2000?ign_set_control", "option \"ign_set_control\" is for rfc2217:// only"},
      {"rfc2217://[::1:2000", "has no closing \"]\""},
      {"rfc2217://[::1]2000", "\"2000\" after the IPv6 address"},
      {"rfc2217://[::1]", "no port after \"[::1]\""},
      {"rfc2217://[]:2000", "IPv6 address \"[]\" is malformed"},
      {"rfc2217://[g::1]:2000", "IPv6 address \"[g::1]\" is malformed"},
      {"rfc2217://[1::2::3]:2000", "IPv6 address \"[1::2::3]\" is malformed"},
      {"rfc2217://::1:2000", "needs brackets"},
      {"rfc2217://host:2000/path", "\"/path\" after the port"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    TRemoteAddress a;
    std::string problem;
    EXPECT_FALSE(ParseRemoteAddress(c.Name, a, &problem));
    EXPECT_NE(problem.find(c.Says), std::string::npos) << problem;
    // Compared whole, not by fragment: both ways of asking must word a refusal identically, so a
    // change to one alone fails here.
    EXPECT_EQ(pelcomm::DeviceNameProblem(c.Name), problem);
  }
}

// The scheme in any case, as URL schemes go; anything else is a local path.
TEST(RemoteAddress, TheSchemeInAnyCaseAndLocalPathsBeside) {
  for (const char* name : {"RFC2217://h:1", "Rfc2217://h:1", "SOCKET://h:1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(pelcomm::os::IsRemoteName(name));
    TRemoteAddress a;
    EXPECT_TRUE(ParseRemoteAddress(name, a));
    EXPECT_EQ(a.Host, "h");
  }
  for (const char* name : {"/dev/pts/3", "COM1", "", "rfc2217:/host:1", "tcp://host:1", "rfc2217"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pelcomm::os::IsRemoteName(name));
    EXPECT_EQ(pelcomm::DeviceNameProblem(name), "");
  }
}
