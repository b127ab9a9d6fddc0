/*
 * Feeds made-up interface tables to the address choice and checks the index it returns, then runs
 * host address detection, the search for a free UDP port and the random byte source on the real
 * machine. Those results vary, so only their form and range are checked.
 */
#include "utils/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct FakeIf {
  const char *name;
  int family;  // AF_INET, AF_INET6 or 0 (no address)
};

// Index chosen from a table of fake interfaces.
int choose(const std::vector<FakeIf> &ifs) {
  // Sized before the loop because the list keeps pointers into it; growing it later could move the
  // entries and leave them dangling.
  std::vector<sockaddr_storage> addrs(ifs.size());
  std::vector<net_if_addr> list;
  for (size_t i = 0; i < ifs.size(); ++i) {
    memset(&addrs[i], 0, sizeof addrs[i]);
    // The address bytes stay zero, so entries differ only in name and family.
    addrs[i].ss_family = (sa_family_t)ifs[i].family;
    list.push_back({ifs[i].name, ifs[i].family ? (const sockaddr *)&addrs[i] : nullptr});
  }
  return net_if_choose(list.data(), list.size());
}

TEST(NetHostIpDetect, ScoringPrefersWiredIpv4AndSkipsLoopbackAndBridges) {
  struct Case {
    std::vector<FakeIf> ifs;
    int chosen;
  } cases[] = {
      {{{"lo", AF_INET}, {"br0", AF_INET}, {"eth0", AF_INET}}, 2},
      {{{"wlan0", AF_INET}, {"enp3s0", AF_INET6}}, 0},  // equal score 3: the first wins
      {{{"enp3s0", AF_INET6}, {"wlan0", AF_INET}}, 0},
      {{{"lo", AF_INET6}, {"eno1", AF_INET6}}, 1},      // only IPv6 scored
      {{{"lo", AF_INET}, {"docker0", AF_INET}}, -1},    // nothing scores
      {{{"eth0", 0}, {"wlp2s0", AF_INET6}}, 1},         // an entry without address is skipped
      {{{"wlp2s0", AF_INET6}, {"eth1", AF_INET}}, 1},
      {{}, -1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(choose(cases[i].ifs), cases[i].chosen) << i;
}

TEST(NetHostIpDetect, ReturnsNumericTextOrNone) {
  char *ip = net_host_ip_detect();
  // A machine with no usable address gives null, which passes; free() accepts null too.
  if (ip) {
    unsigned char buf[16];
    EXPECT_TRUE(inet_pton(AF_INET, ip, buf) == 1 || inet_pton(AF_INET6, ip, buf) == 1) << ip;
  }
  free(ip);
}

TEST(NetUdpPortUnused, LoopbackGivesAPortMalformedGivesZero) {
  int32_t port = net_udp_port_unused("127.0.0.1");
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
  EXPECT_EQ(net_udp_port_unused("127.0.0"), 0);
  EXPECT_EQ(net_udp_port_unused("not an address"), 0);
  EXPECT_GT(net_udp_port_unused(nullptr), 0);
}

TEST(NetRandomBytes, FillsAllRequestedBytes) {
  unsigned char a[32], b[32];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  ASSERT_EQ(net_random_bytes(a, sizeof a), 0u);
  ASSERT_EQ(net_random_bytes(b, sizeof b), 0u);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // Random data averages 32/256 = 0.125 zero bytes here, while a fill stopping at byte 24 leaves
  // at least 8 and fails.
  int zeros = 0;
  for (unsigned char c : a) zeros += c == 0;
  EXPECT_LT(zeros, 8);
}

}  // namespace
