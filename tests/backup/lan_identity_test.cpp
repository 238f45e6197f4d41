/*
 * Puts misleading values in HOSTNAME and COMPUTERNAME and checks that neither becomes the host
 * name, from which the device name is built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backup/lan_identity.hpp"

namespace quorvi::test {
namespace {

TEST(LanIdentity, HostNameIgnoresTheEnvironment) {
  ::setenv("HOSTNAME", "  not-this ", 1);
  ::setenv("COMPUTERNAME", "nor-this", 1);
  EXPECT_NE(backup::lan_identity::host_name(), "not-this");
  EXPECT_NE(backup::lan_identity::host_name(), "nor-this");
  EXPECT_EQ(backup::lan_identity::device_name(), "Quorvi · " + backup::lan_identity::host_name());
}

}  // namespace
}  // namespace quorvi::test
