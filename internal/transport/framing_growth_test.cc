/*
 * Checks that ReadMsg asks for body bytes in modest steps instead of trusting the announced
 * length, and that the way a stream is cut into pieces changes neither the message nor the error.
 * Each test joins a hand-made header to a body, serves the result through ChunkReader and looks at
 * what ReadMsg reports. ChunkReader is a plain Reader and not a BlockReader, so the buffer sizes
 * it sees are those ReadMsg chose for itself.
 */
#include "internal/transport/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/pb/pb.h"

namespace tarno::transport {
namespace {

// Hands out `data` at most `chunk` bytes per read, then the end of the stream; remembers
// the largest buffer a read asked to fill.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Recorded before the end check, so the request that meets the end of the stream counts too.
    largest_ = std::max(largest_, buf.size());
    if (pos_ == data_.size()) return base::Fail(ErrEOF);
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t largest() const { return largest_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t largest_ = 0;
};

std::string LengthPrefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(ReadMsgGrowth, AnnouncedLengthReservesNothingUntilBytesArrive) {
  // A peer that announces the largest frame and then sends a few bytes.
  ChunkReader r(LengthPrefix(DefaultMaxFrame) + "abc", 1 << 20);
  pb::AgentMessage msg;
  auto st = ReadMsg(r, msg, DefaultMaxFrame);
  ASSERT_FALSE(st);
  // Three of 4194304 announced bytes arrive, so the stream ends inside the body, not on a frame
  // boundary.
  EXPECT_TRUE(st.error().Is(ErrUnexpectedEOF)) << st.error().Text();
  EXPECT_LE(r.largest(), kFrameInitialBuffer);
}

TEST(ReadMsgGrowth, ReadsWholeFramesInPiecesUpToTheLimit) {
  pb::AgentMessage hello;
  // 3 * 16384 + 7 = 49159 bytes: the body cannot fit the first buffer, and its end falls on no
  // multiple of it.
  hello.mutable_hello()->set_credential(std::string(3 * kFrameInitialBuffer + 7, 'c'));
  std::string body = hello.SerializeAsString();
  ChunkReader r(LengthPrefix(static_cast<uint32_t>(body.size())) + body, 1000);
  pb::AgentMessage got;
  // The limit equals the body length exactly, so this also shows that the limit is inclusive.
  ASSERT_TRUE(ReadMsg(r, got, static_cast<uint32_t>(body.size())));
  EXPECT_EQ(got.hello().credential(), hello.hello().credential());
}

TEST(ReadMsgGrowth, DecodesFramesWhateverPiecesTheyArriveIn) {
  // Many fields of assorted lengths, so that tags, lengths and values straddle the body's
  // growing blocks at every offset the piece sizes produce.
  pb::ServerMessage msg;
  auto* snap = msg.mutable_snapshot();
  snap->set_epoch(0x1234567890);
  for (int i = 0; i < 300; ++i) {
    auto* vm = snap->add_vms();
    // The lengths run from 0 (i = 0) up to 999 (i = 27) and then wrap: i = 28 gives 1036 % 1000 =
    // 36.
    vm->add_ssh_user_ca_authorized_keys(std::string(static_cast<size_t>(i * 37 % 1000), 'k'));
    vm->add_ssh_user_ca_authorized_keys("ssh-ed25519 AAAA" + std::to_string(i));
  }
  const std::string body = msg.SerializeAsString();
  // Guards the test itself: with a body under 131072 bytes the buffer would have little growing to
  // do.
  ASSERT_GT(body.size(), 8 * kFrameInitialBuffer);
  // One byte splits everything, 7 and 4093 drift against the block sizes, 16385 offers more than
  // the first buffer holds, and SIZE_MAX fills whatever is asked for.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, kFrameInitialBuffer + 1, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    ChunkReader r(LengthPrefix(static_cast<uint32_t>(body.size())) + body, piece);
    pb::ServerMessage got;
    ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
    EXPECT_EQ(got.SerializeAsString(), body);
    EXPECT_EQ(got.snapshot().vms(299).ssh_user_ca_authorized_keys(1), "ssh-ed25519 AAAA299");
  }
}

TEST(ReadMsgGrowth, EndsAndLimitsAsReadMsgDoes) {
  struct Case {
    std::string name;
    std::string data;
    uint32_t max;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"empty stream", "", 10, "EOF"},
      {"inside header", LengthPrefix(5).substr(0, 2), 10, "unexpected EOF"},
      {"after header", LengthPrefix(5), 10, "EOF"},
      {"inside body", LengthPrefix(5) + "ab", 10, "unexpected EOF"},
      {"above limit", LengthPrefix(4194305), DefaultMaxFrame, "frame too large: 4194305 > 4194304"},
      {"empty frame", LengthPrefix(0), 10, ""},
      {"undecodable", LengthPrefix(2) + "\xff\xff", 10,
       "decode tarno.v1.AgentMessage: invalid wire format or a string field that is not UTF-8"},
  };
  for (const auto& c : cases) {
    // Pieces of 3 bytes split even the 4-byte header, into 3 and 1.
    ChunkReader r(c.data, 3);
    pb::AgentMessage msg;
    // Stale content: without it the empty frame below could not show that ReadMsg clears the
    // message.
    msg.mutable_report();
    auto st = ReadMsg(r, msg, c.max);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(msg.msg_case(), pb::AgentMessage::MSG_NOT_SET) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarno::transport
