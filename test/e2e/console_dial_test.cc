// The API client's DialConsole against the whole console chain: the real tarno-server, the
// real tarno-agent and a tarno-fakehv guest. Root, inside a network namespace of its own.
#include <gtest/gtest.h>

#include "internal/server/api/client/client.h"
#include "test/e2e/consolechain.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
using server::api::client::ByteStream;
using server::api::client::Client;

// Reads from `s` until `want` is among what arrived (appended to `got`).
bool ReadUntil(ByteStream& s, const std::string& want, std::string& got) {
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    auto n = s.Read(buf);
    if (!n) return false;
    got.append(buf, *n);
  }
  return true;
}

TEST(ConsoleDial, TheClientsByteStreamIsTheGuestsConsole) {
  auto chain = ConsoleChain::Start();
  ASSERT_TRUE(chain) << chain.error().Text();
  auto vm = (*chain)->CreateVM("dial");
  ASSERT_TRUE(vm) << vm.error().Text();

  Client c;
  c.base_url = "http://127.0.0.1:" + std::to_string((*chain)->http_port()) + "/";
  c.token = (*chain)->token();
  const base::Context ctx = base::Context::Background().WithTimeout(30s);

  auto s = c.DialConsole(ctx, *vm);
  ASSERT_TRUE(s) << s.error().Text();
  std::string got;
  ASSERT_TRUE(ReadUntil(**s, "tarno-fakehv serial console of VM " + *vm + "\r\n", got)) << got;
  ASSERT_TRUE((*s)->Write("typed\r"));
  ASSERT_TRUE(ReadUntil(**s, "typed", got)) << got;
  (*s)->Close();
  char buf[16];
  EXPECT_FALSE((*s)->Read(buf));  // closing ends the stream

  // A VM the tenant does not have: the ticket is minted, the upgrade refused.
  auto none = c.DialConsole(ctx, "no/such");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("client: dial console for vm no/such: "))
      << none.error().Text();

  // Without a token, the ticket is refused and that failure comes back unchanged.
  Client anonymous = c;
  anonymous.token.clear();
  auto refused = anonymous.DialConsole(ctx, *vm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client: POST /api/v1/stream-tickets: 401: sign in required");
}

}  // namespace
}  // namespace tarno::e2e
