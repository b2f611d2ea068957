// The stream buffers: bytes in order across blocks of every size, read or taken whole, and
// blocks that go back to the pool and come out again without leaking a byte of what they
// held before.
#include "internal/transport/bytequeue.h"

#include <ngtcp2/ngtcp2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarno::transport::detail {
namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * seed + (i >> 11));
  return s;
}

TEST(ByteQueueTest, ReceiveQueueKeepsOrderWhateverTheAppendAndReadSizes) {
  struct Case {
    size_t append, read;
  };
  auto pool = std::make_shared<BlockPool>(4);
  for (const Case& tc : {Case{1, 1}, Case{1200, 70000}, Case{100000, 4096}, Case{65536, 65536},
                         Case{3000, 1}, Case{70001, 300000}}) {
    SCOPED_TRACE(testing::Message() << tc.append << "/" << tc.read);
    for (auto p : {std::shared_ptr<BlockPool>(), pool}) {
      // Read copies out; Take hands over blocks, kept here until the next Take as a
      // decoder keeps its piece: a taken block must not return to the pool (and fill with
      // later bytes) while it is held.
      for (bool take : {false, true}) {
        RecvQueue q(p);
        const std::string in = Pattern(tc.append == 1 ? 5000 : 1 << 20, 13);
        std::string out;
        std::string buf(tc.read, '\0');
        HeldBytes held;
        size_t held_at = 0;
        size_t fed = 0;
        while (out.size() < in.size()) {
          // Keep a backlog of up to three appends, so blocks of several sizes coexist.
          while (fed < in.size() && q.size() < 3 * tc.append) {
            size_t n = std::min(tc.append, in.size() - fed);
            q.Append(std::string_view(in).substr(fed, n));
            fed += n;
          }
          ASSERT_EQ(std::string_view(held.bytes.data(), held.bytes.size()),
                    std::string_view(in).substr(held_at, held.bytes.size()));
          if (take) {
            held = q.Take(tc.read);
            ASSERT_GT(held.bytes.size(), 0u);
            ASSERT_LE(held.bytes.size(), tc.read);
            held_at = out.size();
            out.append(held.bytes.data(), held.bytes.size());
          } else {
            size_t n = q.Read(buf);
            ASSERT_GT(n, 0u);
            out.append(buf.data(), n);
          }
        }
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(out, in);
      }
    }
  }
}

TEST(ByteQueueTest, SendBufferHandsOutUnsentBytesAndReusesAcknowledgedBlocks) {
  auto pool = std::make_shared<BlockPool>(2);
  SendBuffer sb(pool);
  const std::string in = Pattern(10 * kBlockSize + 123, 7);
  std::string sent;
  size_t fed = 0;
  ngtcp2_vec vec[4];
  while (sent.size() < in.size()) {
    if (fed < in.size()) {
      size_t n = std::min<size_t>(kBlockSize + 999, in.size() - fed);
      sb.Append(std::string_view(in).substr(fed, n));
      fed += n;
    }
    size_t nvec = sb.PeekUnsent(std::span<ngtcp2_vec>(vec));
    // Take a packet's worth, then acknowledge all but the last few bytes sent.
    size_t take = std::min<size_t>(vec[0].len, 50000);
    ASSERT_GT(nvec, 0u);
    sent.append(reinterpret_cast<const char*>(vec[0].base), take);
    sb.MarkSent(take);
    sb.Ack(sb.Sent() > 10 ? sb.Sent() - 10 : 0);
  }
  EXPECT_EQ(sent, in);
  EXPECT_EQ(sb.Unsent(), 0u);
  sb.Ack(sb.End());
  EXPECT_EQ(sb.Acked(), in.size());
  // More after everything was acknowledged starts where the stream left off.
  sb.Append("tail");
  size_t nvec = sb.PeekUnsent(std::span<ngtcp2_vec>(vec));
  ASSERT_EQ(nvec, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vec[0].base), vec[0].len), "tail");
}

// A writer fills the last block's room with Append and copies the rest into blocks of its
// own (AppendBlocks), while the loop sends and acknowledgements free blocks (at times all of
// them, which leaves the ring empty mid-block): the stream's bytes stay in order.
TEST(ByteQueueTest, SendBufferTakesBlocksFilledElsewhereInOrder) {
  auto pool = std::make_shared<BlockPool>(4);
  SendBuffer sb(pool);
  const std::string in = Pattern(12 * kBlockSize + 4567, 11);
  const size_t pieces[] = {100, 3 * kBlockSize + 5, kBlockSize, 7, 2 * kBlockSize - 1, 99999};
  std::string sent;
  size_t fed = 0;
  ngtcp2_vec vec[4];
  for (size_t i = 0; sent.size() < in.size(); ++i) {
    if (fed < in.size()) {
      std::string_view piece = std::string_view(in).substr(fed, pieces[i % std::size(pieces)]);
      fed += piece.size();
      const size_t room = sb.TailRoom();
      if (piece.size() >= room + kBlockSize) {
        sb.Append(piece.substr(0, room));
        piece.remove_prefix(room);
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t off = 0; off < piece.size(); off += kBlockSize) {
          blocks.push_back(sb.NewBlock());
          std::memcpy(blocks.back().get(), piece.data() + off,
                      std::min(kBlockSize, piece.size() - off));
        }
        sb.AppendBlocks(blocks, piece.size());
      } else {
        sb.Append(piece);
      }
    }
    // Send everything there is in packet-sized bites; every other round acknowledge it all.
    while (sb.Unsent() > 0) {
      ASSERT_GT(sb.PeekUnsent(std::span<ngtcp2_vec>(vec)), 0u);
      const size_t take = std::min<size_t>(vec[0].len, 30000);
      sent.append(reinterpret_cast<const char*>(vec[0].base), take);
      sb.MarkSent(take);
    }
    sb.Ack(i % 2 ? sb.End() : sb.Sent() - std::min<uint64_t>(sb.Sent(), 5));
  }
  EXPECT_EQ(sent, in);
}

TEST(ByteQueueTest, PoolKeepsNoMoreThanItsCap) {
  BlockPool pool(2);
  std::vector<char*> seen;
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool.Get());
  for (auto& b : held) seen.push_back(b.get());
  for (auto& b : held) pool.Put(std::move(b));
  // Two come back from the pool (the last two put), the rest are new.
  auto x = pool.Get(), y = pool.Get();
  EXPECT_EQ(x.get(), seen[1]);
  EXPECT_EQ(y.get(), seen[0]);
}

}  // namespace
}  // namespace tarno::transport::detail
