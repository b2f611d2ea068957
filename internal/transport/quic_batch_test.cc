// Streams under the batched hand-off between writers, readers and the loop: every byte of
// writes of every size arrives once and in order, frames larger than the send buffer cross
// in many batches, a frame decoded from the stream's own blocks ends as ReadMsg says when
// its body is cut short, refused or held back by the connection's credit, and a writer
// never runs further ahead of its reader than the window and its own buffer allow.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "internal/base/wait_testutil.h"
#include "internal/pb/pb.h"
#include "internal/transport/framing.h"
#include "internal/transport/framing_testutil.h"
#include "internal/transport/quic.h"
#include "internal/transport/quic_testutil.h"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using testutil::Ctx;
using testutil::FrameHeader;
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

// Passes a stream's reads on, held blocks included, and counts the bytes they took.
class CountingReader final : public Reader, public BlockReader {
 public:
  explicit CountingReader(Stream& s) : s_(s) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = s_.Read(buf);
    if (n) taken += *n;
    return n;
  }
  base::Result<HeldBytes> ReadHeld(size_t max) override {
    auto h = s_.ReadHeld(max);
    if (h) taken += h->bytes.size();
    return h;
  }
  std::atomic<size_t> taken{0};

 private:
  Stream& s_;
};

TEST_F(QuicBatchTest, FrameBodiesCutShortOrUndecodableEndReadMsgAsOnAnyReader) {
  QUICConfig cfg = SmallWindows();
  ln_.reset();
  Start(cfg);
  auto p = Connect(cfg);
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(60s);
  // Bodies that span many receive blocks and several windows.
  constexpr uint32_t kBody = 700'000;
  const std::string garbage(kBody, '\xff');
  pb::AgentMessage after;
  after.mutable_hello()->set_hostname("after");
  const std::string good_body = after.SerializeAsString();
  enum class End { kFin, kReset, kNone };
  struct Case {
    std::string name;
    std::string bytes;  // what the peer writes
    End end;
    std::string want;  // the error's text begins so; "" for a decoding error
  };
  const Case cases[] = {
      {"header then fin", FrameHeader(kBody), End::kFin, "EOF"},
      {"body cut by fin", FrameHeader(kBody) + garbage.substr(0, kBody / 2), End::kFin,
       "unexpected EOF"},
      {"body cut by reset", FrameHeader(kBody) + garbage.substr(0, kBody / 2), End::kReset,
       "stream "},
      {"undecodable body, then a frame",
       FrameHeader(kBody) + garbage + FrameHeader(static_cast<uint32_t>(good_body.size())) + good_body,
       End::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = p.client->OpenStream(ctx);
    ASSERT_TRUE(cs);
    auto sent = std::async(std::launch::async, [&]() -> base::Status {
      if (auto st = (*cs)->Write(ctx, c.bytes); !st) return st;
      if (c.end == End::kFin) return (*cs)->CloseWrite();
      return {};
    });
    auto ss_or = p.server->AcceptStream(ctx);
    ASSERT_TRUE(ss_or);
    (*ss_or)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    CountingReader r(**ss_or);
    std::future<void> reset;
    if (c.end == End::kReset) {
      // Reset once the reader is inside the body and every byte is written.
      reset = std::async(std::launch::async, [&] {
        ASSERT_TRUE(base::testutil::WaitUntil([&] { return r.taken.load() > 4; },
                                              std::chrono::milliseconds(20000)));
        sent.wait();
        (*cs)->CancelWrite(7);
      });
    }
    pb::AgentMessage got;
    got.mutable_hello()->set_hostname("kept");
    auto st = ReadMsg(r, got, DefaultMaxFrame);
    ASSERT_FALSE(st);
    if (c.want.empty()) {
      EXPECT_NE(st.error().Text().find("decode tarno.v1.AgentMessage"), std::string::npos)
          << st.error().Text();
      EXPECT_EQ(got.msg_case(), pb::AgentMessage::MSG_NOT_SET);
      // The refused body was read to its end: the next frame starts where it should.
      pb::AgentMessage next;
      auto ok = ReadMsg(r, next, DefaultMaxFrame);
      ASSERT_TRUE(ok) << ok.error().Text();
      EXPECT_EQ(next.hello().hostname(), "after");
    } else {
      EXPECT_EQ(st.error().Text().substr(0, c.want.size()), c.want) << st.error().Text();
      EXPECT_EQ(got.hello().hostname(), "kept") << "a body that ends early changes nothing";
    }
    if (c.end == End::kReset) {
      reset.get();
      auto* se = st.error().As<StreamError>();
      ASSERT_NE(se, nullptr) << st.error().Text();
      EXPECT_EQ(se->code, 7u);
      EXPECT_TRUE(se->remote);
    }
    auto done = sent.get();
    EXPECT_TRUE(done) << done.error().Text();
  }
}

TEST_F(QuicBatchTest, FrameReaderTakesWhatIsThereWhenTheConnectionRunsShortOfCredit) {
  // A frame's reader sleeps until a large piece of the body is in. Here a stream nobody
  // reads holds most of the connection's window, so the peer can never send such a piece
  // of the other stream's frame: its reader must take the smaller ones that do come.
  QUICConfig cfg = SyncQUICConfig();
  cfg.keep_alive_period = 0s;  // nothing but the readers' credit moves the writer on
  cfg.max_idle_timeout = 0s;
  cfg.stream_receive_window = 1 << 20;
  cfg.connection_receive_window = (1 << 20) + (200 << 10);
  ln_.reset();
  Start(cfg);
  auto p = Connect(cfg);
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(60s);

  auto ca = p.client->OpenStream(ctx);
  ASSERT_TRUE(ca);
  const std::string held(cfg.stream_receive_window, 'h');
  auto wrote_a = std::async(std::launch::async, [&] { return (*ca)->Write(ctx, held); });
  auto sa = p.server->AcceptStream(ctx);
  ASSERT_TRUE(sa);

  auto cb = p.client->OpenStream(ctx);
  ASSERT_TRUE(cb);
  std::string payload(3 << 20, '\0');
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = ByteAt(3, k);
  pb::AgentMessage big;
  big.mutable_report()->add_quarantined()->set_vmspec_json(payload);
  auto wrote_b = std::async(std::launch::async, [&] { return WriteMsg(**cb, big); });
  auto sb = p.server->AcceptStream(ctx);
  ASSERT_TRUE(sb);
  // A reader that waited for a piece the peer cannot send would wait until this.
  (*sb)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  pb::AgentMessage got;
  auto st = ReadMsg(**sb, got, DefaultMaxFrame);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(got.report().quarantined_size(), 1);
  EXPECT_TRUE(got.report().quarantined(0).vmspec_json() == payload);
  ASSERT_TRUE(wrote_b.get());
  ASSERT_TRUE(wrote_a.get());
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
