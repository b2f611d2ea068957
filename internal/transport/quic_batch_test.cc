// Streams under the batched hand-off between writers, readers and the loop: every byte of
// writes of every size arrives once and in order, frames larger than the send buffer cross
// in many batches, and a writer never runs further ahead of its reader than the window and
// its own buffer allow.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "internal/base/wait_testutil.h"
#include "internal/pb/pb.h"
#include "internal/transport/framing.h"
#include "internal/transport/quic.h"
#include "internal/transport/quic_testutil.h"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using testutil::Ctx;
using QuicBatchTest = testutil::QuicFixture;

// The byte at `off` of stream `tag`: differs between positions and between streams.
char ByteAt(unsigned tag, size_t off) {
  return static_cast<char>(((off + tag * 7919) * 2654435761u) >> 13);
}

// A configuration whose windows and send buffer are small beside the data, so that one
// write becomes many batches and many rounds of flow-control credit.
QUICConfig SmallWindows() {
  QUICConfig cfg = SyncQUICConfig();
  cfg.stream_receive_window = 256 << 10;
  cfg.connection_receive_window = 512 << 10;
  cfg.send_buffer = 64 << 10;
  return cfg;
}

TEST_F(QuicBatchTest, WritesOfEverySizeOnTwoStreamsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    QUICConfig cfg;
  };
  for (const Case& tc : {Case{"link settings", SyncQUICConfig()},
                         Case{"small windows", SmallWindows()}}) {
    SCOPED_TRACE(tc.name);
    ln_.reset();
    Start(tc.cfg);
    auto p = Connect(tc.cfg);
    ASSERT_TRUE(p.client);
    auto ctx = Ctx(120s);
    constexpr size_t kTotal = 6 << 20;
    // Sizes below, at and above a packet, a block and the send buffer.
    const std::vector<size_t> write_sizes = {1, 7, 1200, 4095, 65535, 65537, 300001,
                                             (1 << 20) + 3};
    const std::vector<size_t> read_sizes = {1, 3, 4096, 70000, 1 << 20};

    std::vector<std::shared_ptr<Stream>> client_streams;
    std::vector<std::future<base::Status>> writers;
    for (unsigned tag = 0; tag < 2; ++tag) {
      auto cs = p.client->OpenStream(ctx);
      ASSERT_TRUE(cs);
      client_streams.push_back(*cs);
      writers.push_back(std::async(std::launch::async, [&, tag, s = *cs]() -> base::Status {
        std::string chunk;
        size_t i = 0;
        for (size_t off = 0; off < kTotal; off += chunk.size(), ++i) {
          chunk.resize(std::min(write_sizes[(i + tag) % write_sizes.size()], kTotal - off));
          for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = ByteAt(tag, off + k);
          if (auto st = s->Write(ctx, chunk); !st) return st;
        }
        return s->CloseWrite();
      }));
    }
    std::vector<std::future<std::pair<size_t, size_t>>> readers;  // (bytes, first bad)
    for (unsigned tag = 0; tag < 2; ++tag) {
      auto ss = p.server->AcceptStream(ctx);
      ASSERT_TRUE(ss);
      // Streams are accepted in id order: the first is the first one opened.
      readers.push_back(std::async(std::launch::async, [&, tag, s = *ss] {
        std::vector<char> buf(1 << 20);
        size_t off = 0, first_bad = SIZE_MAX;
        for (size_t i = 0;; ++i) {
          size_t want = read_sizes[i % read_sizes.size()];
          auto n = s->Read(ctx, std::span<char>(buf.data(), want));
          if (!n) {
            EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
            break;
          }
          for (size_t k = 0; k < *n && first_bad == SIZE_MAX; ++k) {
            if (buf[k] != ByteAt(tag, off + k)) first_bad = off + k;
          }
          off += *n;
        }
        return std::make_pair(off, first_bad);
      }));
    }
    for (unsigned tag = 0; tag < 2; ++tag) {
      SCOPED_TRACE(tag);
      auto st = writers[tag].get();
      EXPECT_TRUE(st) << st.error().Text();
      auto [bytes, first_bad] = readers[tag].get();
      EXPECT_EQ(bytes, kTotal);
      EXPECT_EQ(first_bad, SIZE_MAX);
    }
  }
}

TEST_F(QuicBatchTest, FramesLargerThanTheSendBufferArriveWhole) {
  QUICConfig cfg = SmallWindows();
  ln_.reset();
  Start(cfg);
  auto p = Connect(cfg);
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(120s);
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  // Each frame's header and body are separate writes; the large ones span dozens of send
  // buffers, the small ones fit in one batch together with their neighbours' ends.
  const std::vector<size_t> sizes = {DefaultMaxFrame - 64, 10, (1 << 20) + 1, 200'000, 0, 3};
  std::vector<std::string> payloads;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string s(sizes[i], '\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = ByteAt(static_cast<unsigned>(i), k);
    payloads.push_back(std::move(s));
  }
  auto sent = std::async(std::launch::async, [&]() -> base::Status {
    for (const auto& payload : payloads) {
      pb::AgentMessage m;
      m.mutable_report()->add_quarantined()->set_vmspec_json(payload);
      if (auto st = WriteMsg(**cs, m); !st) return st;
    }
    return (*cs)->CloseWrite();
  });
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    pb::AgentMessage got;
    auto st = ReadMsg(**ss, got, DefaultMaxFrame);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(got.report().quarantined_size(), 1);
    EXPECT_TRUE(got.report().quarantined(0).vmspec_json() == payloads[i]);
  }
  pb::AgentMessage none;
  auto end = ReadMsg(**ss, none, DefaultMaxFrame);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().Text();
  auto st = sent.get();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(QuicBatchTest, WriterStaysWithinTheWindowAndItsBufferOfWhatTheReaderTook) {
  QUICConfig cfg = SmallWindows();
  ln_.reset();
  Start(cfg);
  auto p = Connect(cfg);
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(120s);
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  constexpr size_t kChunk = 16 << 10;
  constexpr size_t kTotal = 8 << 20;
  // Returned writes: every byte counted here is in the sender's buffer or beyond.
  std::atomic<size_t> written{0};
  auto writer = std::async(std::launch::async, [&]() -> base::Status {
    std::string chunk(kChunk, '\0');
    for (size_t off = 0; off < kTotal; off += kChunk) {
      for (size_t k = 0; k < kChunk; ++k) chunk[k] = ByteAt(5, off + k);
      if (auto st = (*cs)->Write(ctx, chunk); !st) return st;
      written += kChunk;
    }
    return (*cs)->CloseWrite();
  });
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  // What the peer may hold unread plus what the writer may buffer unsent, and the write
  // under way.
  const size_t slack = cfg.stream_receive_window + cfg.send_buffer + kChunk;

  // Nobody reads yet: the writer fills the window and its buffer, and stops there. (Once
  // full, the buffer takes more only after half of it went out, which the window forbids:
  // at least half of it stays filled.)
  ASSERT_TRUE(base::testutil::WaitUntil(
      [&] {
        return written.load() >= cfg.stream_receive_window + cfg.send_buffer / 2 - kChunk;
      },
      60s))
      << written.load();
  EXPECT_LE(written.load(), slack);

  // Reading a little at a time, the writer keeps within the same distance of the reader.
  size_t consumed = 0, first_bad = SIZE_MAX, worst_lead = 0;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = (*ss)->Read(ctx, buf);
    if (!n) {
      ASSERT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      break;
    }
    for (size_t k = 0; k < *n && first_bad == SIZE_MAX; ++k) {
      if (buf[k] != ByteAt(5, consumed + k)) first_bad = consumed + k;
    }
    consumed += *n;
    size_t w = written.load();
    if (w > consumed) worst_lead = std::max(worst_lead, w - consumed);
  }
  auto st = writer.get();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(consumed, kTotal);
  EXPECT_EQ(first_bad, SIZE_MAX);
  EXPECT_LE(worst_lead, slack);
}

}  // namespace
}  // namespace tarno::transport
