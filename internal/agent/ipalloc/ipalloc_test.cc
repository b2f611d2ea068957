/*
 * Checks allocation, prefix parsing and the values derived from a prefix. Alloc is covered twice:
 * by a table of independent calls with their expected text, and by a loop that feeds each answer
 * back as used until a /24 is exhausted. The remaining tests cover a prefix's derived addresses
 * and the texts ParseIPv4 takes or refuses.
 */
#include "internal/agent/ipalloc/ipalloc.h"

#include <gtest/gtest.h>

namespace tarno::agent::ipalloc {
namespace {

TEST(Alloc, PicksTheLowestFreeAddress) {
  struct Case {
    std::string cidr;
    std::vector<std::string> used;
    std::string want;  // the address, or the error text
  } cases[] = {
      {"10.77.1.0/24", {}, "10.77.1.2"},
      {"10.77.1.0/24", {"10.77.1.2", "10.77.1.3"}, "10.77.1.4"},
      {"10.77.1.0/24", {"10.77.1.3"}, "10.77.1.2"},  // a freed low address comes first again
      // Host bits in the prefix change nothing.
      {"10.77.1.7/24", {}, "10.77.1.2"},
      // Entries outside the prefix, and the gateway, change nothing.
      {"10.77.1.0/24", {"10.99.0.2", "10.77.1.1"}, "10.77.1.2"},
      {"10.77.1.0/30", {}, "10.77.1.2"},
      {"10.77.1.0/30", {"10.77.1.2"}, "no free IP in 10.77.1.0/30"},
      {"10.77.1.0/31", {}, "no free IP in 10.77.1.0/31"},
      {"10.77.1.4/32", {}, "no free IP in 10.77.1.4/32"},
      {"255.255.255.252/30", {"255.255.255.254"}, "no free IP in 255.255.255.252/30"},
      {"fd00::/64", {}, "bridge CIDR must be IPv4, got fd00::/64"},
      {"::ffff:10.77.1.0/120", {}, "bridge CIDR must be IPv4, got ::ffff:10.77.1.0/120"},
      {"10.77.1.0", {}, "invalid prefix \"10.77.1.0\": no '/'"},
      {"10.77.1.0/33", {}, "invalid prefix \"10.77.1.0/33\": bad prefix length"},
      {"10.77.1.0/-1", {}, "invalid prefix \"10.77.1.0/-1\": bad prefix length"},
      {"10.77.1/24", {}, "invalid prefix \"10.77.1/24\": bad address"},
  };
  for (const Case& c : cases) {
    auto got = Alloc(c.cidr, c.used);
    // Success and failure share one expected column: the address if there is one, else the error's
    // full text, so a change of wording fails here too.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.cidr;
  }
}

TEST(Alloc, A24HandsOutTwoTo254AndNothingElse) {
  std::vector<std::string> used;
  for (;;) {
    auto got = Alloc("10.77.1.0/24", used);
    if (!got) {
      EXPECT_EQ(got.error().Text(), "no free IP in 10.77.1.0/24");
      break;
    }
    used.push_back(*got);
  }
  // From .2 to .254 there are 254 - 2 + 1 = 253 addresses. As an ASSERT it also stops the test
  // before front() and back() could touch an empty vector.
  ASSERT_EQ(used.size(), 253u);
  EXPECT_EQ(used.front(), "10.77.1.2");
  EXPECT_EQ(used.back(), "10.77.1.254");
}

TEST(Prefix, DerivedValues) {
  // The host part, 7, is there to show that the derived values start from the cleared network
  // address.
  auto p = ParsePrefix("10.77.1.7/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(Format(p->Network()), "10.77.1.0");
  EXPECT_EQ(Format(p->Gateway()), "10.77.1.1");
  EXPECT_EQ(Format(p->Broadcast()), "10.77.1.255");
  EXPECT_EQ(Format(p->Mask()), "255.255.255.0");
  EXPECT_EQ(p->NetworkText(), "10.77.1.0/24");
  EXPECT_TRUE(p->Contains(*ParseIPv4("10.77.1.200")));
  EXPECT_FALSE(p->Contains(*ParseIPv4("10.77.2.1")));
  // The zero-length prefix takes the special case in MaskU32: with a mask of 0 both sides of
  // Contains become 0, so an unrelated address matches.
  auto all = ParsePrefix("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_EQ(Format(all->Mask()), "0.0.0.0");
  EXPECT_TRUE(all->Contains(*ParseIPv4("192.0.2.1")));
}

TEST(ParseIPv4, AcceptsDottedAndMappedOnly) {
  EXPECT_EQ(ParseIPv4("10.77.1.2"), (IPv4{10, 77, 1, 2}));
  EXPECT_EQ(ParseIPv4("::ffff:10.77.1.2"), (IPv4{10, 77, 1, 2}));
  for (const char* bad : {"", "fd00::1", "10.77.1", "10.77.1.256", "010.77.1.2", " 10.77.1.2",
                          "10.77.1.2/24", "::ffff:10.77.1.2%eth0"}) {
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  }
  // Longer than the INET6_ADDRSTRLEN buffer, so the length check must refuse it before the copy.
  EXPECT_FALSE(ParseIPv4(std::string(200, '1')));
}

}  // namespace
}  // namespace tarno::agent::ipalloc
