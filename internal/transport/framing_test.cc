/*
 * Pins down the frame format and the error contract of WriteMsg and ReadMsg from both sides.
 * MemWriter keeps each Write call apart, so tests can see how a frame was cut up and that nothing
 * follows a failure; its joined bytes are then often fed to a MemReader to prove the round trip.
 * MemReader counts what was taken, which shows how much of a stream a refused or broken frame used
 * up. Expected frames are built independently of WriteMsg, from FrameHeader and the message's own
 * serialization.
 */
#include "internal/transport/framing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pb/pb.h"
#include "internal/transport/framing_testutil.h"
#include "internal/transport/utf8.h"

namespace tarno::transport {
namespace {

using base::Error;
using testutil::FrameHeader;

// Serves `data` in pieces of at most `chunk` bytes, then ends with `end` (ErrEOF unless
// told otherwise). Counts what was consumed, so tests can see what a call left unread.
class MemReader : public Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = SIZE_MAX, Error end = ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  // Once the data is used up, further reads keep failing with the same `end_`, so a test can place
  // an error of its choice at any byte offset.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::Fail(end_);
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  Error end_;
  size_t pos_ = 0;
};

// Records every Write call separately; the call numbered `fail_at` (0-based) fails.
class MemWriter : public Writer {
 public:
  // The failing call is recorded as an empty entry. A writer that stops at once therefore leaves
  // exactly `fail_at` + 1 entries, and one more would reveal a write after the failure.
  // `fail_with` must be set whenever `fail_at` is, since it is dereferenced unchecked.
  base::Status Write(std::string_view data) override {
    if (fail_at && calls.size() == *fail_at) {
      calls.emplace_back();
      return base::Fail(*fail_with);
    }
    calls.emplace_back(data);
    return {};
  }
  std::string bytes() const {
    std::string all;
    for (const auto& c : calls) all += c;
    return all;
  }
  std::vector<std::string> calls;
  std::optional<size_t> fail_at;
  std::optional<Error> fail_with;
};

// The length is narrowed to 32 bits for the header, so bodies must stay below 4 GiB.
std::string Frame(const std::string& body) { return FrameHeader(body.size()) + body; }

// Other tests lean on these values: the two networks make the next one added index 2, and the
// hostname holds multi-byte characters that are valid UTF-8.
pb::AgentMessage SampleHello() {
  pb::AgentMessage m;
  pb::Hello* h = m.mutable_hello();
  h->set_host_id("0123456789abcdef0123456789abcdef");
  h->set_hostname("hé-host ✓");
  h->set_credential("cred");
  h->mutable_facts()->set_agent_version("v1.2.3");
  h->add_host_networks("lan");
  h->add_host_networks("storage");
  return m;
}

// An envelope whose encoding is exactly `size` bytes long.
pb::AgentMessage MessageOfSize(size_t size) {
  pb::AgentMessage m;
  auto* q = m.mutable_report()->add_quarantined();
  size_t payload = size;
  // Shrink the payload until the envelope's overhead is accounted for; the overhead
  // depends only weakly on the payload length, so this settles in a few rounds.
  for (int i = 0; i < 8; ++i) {
    q->set_vmspec_json(std::string(payload, 'x'));
    const size_t got = m.ByteSizeLong();
    if (got == size) return m;
    // With an overhead of 12 bytes, the first round encodes to `size` + 12 and the next payload
    // becomes `size` - 12. `size` has to be well above the overhead, or this unsigned subtraction
    // wraps around.
    payload = payload + size - got;
  }
  // A function that returns a value cannot use the fatal ASSERT macros, so the failure is recorded
  // and the caller goes on with a message of the wrong size.
  ADD_FAILURE() << "could not build a message of " << size << " bytes";
  return m;
}

TEST(WriteMsgTest, WritesHeaderThenBodyInTwoWrites) {
  pb::AgentMessage m = SampleHello();
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, m));
  const std::string body = m.SerializeAsString();
  // Two calls hold for a small body like this one; a large body goes out in more pieces, as a
  // later test shows.
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], FrameHeader(body.size()));
  EXPECT_EQ(w.calls[1], body);

  pb::AgentMessage got;
  // Three bytes at a time cut the header into 3 and 1, so ReadMsg has to put it together from two
  // reads.
  MemReader r(w.bytes(), /*chunk=*/3);
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.SerializeAsString(), body);
  EXPECT_EQ(got.hello().host_networks(1), "storage");
}

TEST(WriteMsgTest, HeaderIsBigEndian) {
  // 0x010203 is 66051 bytes. Its four length bytes all differ, so any wrong byte order shows up in
  // the header.
  pb::AgentMessage m = MessageOfSize(0x010203);
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, m));
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // end there as an empty string.
  EXPECT_EQ(w.calls[0], std::string("\x00\x01\x02\x03", 4));
}

TEST(WriteMsgTest, WriterErrorsComeBackAsTheyWere) {
  const Error broken("stream reset by peer");
  // Call 0 is the header, call 1 the body.
  for (size_t fail_at : {0u, 1u}) {
    SCOPED_TRACE(fail_at);
    MemWriter w;
    w.fail_at = fail_at;
    w.fail_with = broken;
    auto st = WriteMsg(w, SampleHello());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(broken));
    // The exact text shows that no prefix such as "marshal: " was put in front of a write error.
    EXPECT_EQ(st.error().Text(), "stream reset by peer");
    EXPECT_EQ(w.calls.size(), fail_at + 1) << "nothing may be written after a failure";
  }
}

TEST(WriteMsgTest, EmptyEnvelopeIsAZeroLengthFrame) {
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, pb::ServerMessage{}));
  // Compares the joined bytes, so it does not matter whether an empty body gets a Write call of
  // its own.
  EXPECT_EQ(w.bytes(), FrameHeader(0));

  pb::ServerMessage got;
  got.mutable_snapshot()->set_epoch(7);  // stale content must not survive the read
  MemReader r(w.bytes());
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.msg_case(), pb::ServerMessage::MSG_NOT_SET);
}

// A large envelope: many small fields around a long one, so that its encoding spans many
// of the writer's pieces.
pb::AgentMessage LargeReport(size_t long_field) {
  pb::AgentMessage m;
  auto* r = m.mutable_report();
  for (int i = 0; i < 3000; ++i) {
    auto* q = r->add_quarantined();
    q->set_vm_id("vm-" + std::to_string(i));
    // Placed halfway, so small fields have to be written both before and after the long one.
    if (i == 1500) q->set_vmspec_json(std::string(long_field, 'j'));
  }
  return m;
}

TEST(WriteMsgTest, LargeBodyIsWrittenWhileEncodedAndItsLongFieldsWithoutACopy) {
  // 3145728 bytes, which leaves the whole report under DefaultMaxFrame so that ReadMsg below
  // accepts it.
  const size_t long_field = 3 << 20;
  pb::AgentMessage m = LargeReport(long_field);
  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, m));
  const std::string body = m.SerializeAsString();
  EXPECT_EQ(w.bytes(), Frame(body)) << "the same bytes as one encoding pass";
  EXPECT_EQ(w.calls[0], FrameHeader(body.size()));
  ASSERT_GT(w.calls.size(), 3u) << "written in pieces";
  size_t largest = 0;
  for (const auto& c : w.calls) largest = std::max(largest, c.size());
  // Equality works in both directions: a smaller maximum would mean the field was split, a larger
  // one that it was joined with its neighbours' bytes.
  EXPECT_EQ(largest, long_field) << "the long field went to the writer as it was";

  pb::AgentMessage got;
  MemReader r(w.bytes());
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.SerializeAsString(), body);
}

TEST(WriteMsgTest, LargeBodyWriterErrorsComeBackAsTheyWere) {
  const Error broken("stream reset by peer");
  pb::AgentMessage m = LargeReport(1 << 20);
  // A first run without failures, used to learn which call carries the long field and how many
  // calls there are.
  MemWriter all;
  ASSERT_TRUE(WriteMsg(all, m));
  // The header, the first piece, the long field, the last piece.
  size_t long_call = 0;
  for (size_t i = 0; i < all.calls.size(); ++i) {
    // The long field is recognised by its exact size, 1048576 bytes. If no call matches,
    // `long_call` stays 0 and the assertion below stops the test.
    if (all.calls[i].size() == (1u << 20)) long_call = i;
  }
  ASSERT_GT(long_call, 1u);
  // These indexes come from the first run, so they rely on the same message being cut into the
  // same calls again.
  for (size_t fail_at : {size_t{0}, size_t{1}, long_call, all.calls.size() - 1}) {
    SCOPED_TRACE(fail_at);
    MemWriter w;
    w.fail_at = fail_at;
    w.fail_with = broken;
    auto st = WriteMsg(w, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(broken));
    EXPECT_EQ(st.error().Text(), "stream reset by peer");
    EXPECT_EQ(w.calls.size(), fail_at + 1) << "nothing may be written after a failure";
  }
}

TEST(FramingTest, FrameOfExactlyTheLimitIsAcceptedOneMoreIsRefusedByTheReaderOnly) {
  pb::AgentMessage at_limit = MessageOfSize(DefaultMaxFrame);
  pb::AgentMessage over = MessageOfSize(DefaultMaxFrame + 1);

  MemWriter w;
  // Both frames go onto one stream, so the second read also starts right where the accepted frame
  // ended.
  ASSERT_TRUE(WriteMsg(w, at_limit));
  ASSERT_TRUE(WriteMsg(w, over)) << "the writer does not enforce the limit";

  MemReader r(w.bytes());
  pb::AgentMessage got;
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.report().quarantined(0).vmspec_json().size(),
            at_limit.report().quarantined(0).vmspec_json().size());

  const size_t before = r.consumed();
  auto st = ReadMsg(r, got, DefaultMaxFrame);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "frame too large: 4194305 > 4194304");
  // Only the header of the second frame was taken. Its body still lies ahead, so another ReadMsg
  // here would take body bytes for a header.
  EXPECT_EQ(r.consumed(), before + 4) << "no body byte may be read";
}

// One row of the table of failing reads. The defaults let a row name just what it expects, and a
// check whose field is left at its default is skipped, except that consumption is checked in every
// row.
struct ReadCase {
  std::string name{};
  std::string input{};
  uint32_t max_frame = DefaultMaxFrame;
  // Exactly one of these describes the outcome.
  std::optional<Error> want_is{};   // the error Is() this (and has its text)
  std::string want_text{};          // the error has exactly this text
  bool want_decode_error = false;   // the error comes from decoding
  size_t want_consumed = SIZE_MAX;  // SIZE_MAX: everything
};

std::vector<ReadCase> ReadCases() {
  const std::string hello = SampleHello().SerializeAsString();
  // A Hello whose string field holds invalid UTF-8, encoded by hand (the encoder would
  // refuse it through WriteMsg): field 1 of AgentMessage → Hello, field 2 → hostname.
  const std::string bad_utf8_hello = std::string("\x0a\x04\x12\x02\xC3\x28", 6);
  // The row over the limit carries one body byte that must stay unread, hence 4 consumed. The
  // largest header has no body at all, so there consuming everything also means 4 bytes.
  return {
      {.name = "empty stream", .input = "", .want_is = ErrEOF},
      {.name = "one header byte", .input = FrameHeader(5).substr(0, 1), .want_is = ErrUnexpectedEOF},
      {.name = "three header bytes", .input = FrameHeader(5).substr(0, 3),
       .want_is = ErrUnexpectedEOF},
      {.name = "header without body", .input = FrameHeader(5), .want_is = ErrEOF},
      {.name = "body cut short", .input = FrameHeader(5) + "ab", .want_is = ErrUnexpectedEOF},
      {.name = "over the limit", .input = FrameHeader(4194305) + "x",
       .want_text = "frame too large: 4194305 > 4194304", .want_consumed = 4},
      {.name = "largest header", .input = FrameHeader(0xFFFFFFFF),
       .want_text = "frame too large: 4294967295 > 4194304"},
      {.name = "custom limit", .input = Frame(hello), .max_frame = 10,
       .want_text = fmt::format("frame too large: {} > 10", hello.size()), .want_consumed = 4},
      {.name = "garbage body", .input = Frame("\xff\xff\xff"), .want_decode_error = true},
      {.name = "invalid UTF-8 on the wire", .input = Frame(bad_utf8_hello),
       .want_decode_error = true},
  };
}

TEST(ReadMsgTest, Outcomes) {
  for (const ReadCase& c : ReadCases()) {
    // Each row runs with single-byte reads and with reads as large as ReadMsg asks for; the
    // outcome and the bytes consumed must agree.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte by byte)" : ""));
      MemReader r(c.input, chunk);
      pb::AgentMessage got;
      auto st = ReadMsg(r, got, c.max_frame);
      ASSERT_FALSE(st);
      if (c.want_is) {
        EXPECT_TRUE(st.error().Is(*c.want_is)) << st.error().Text();
        // Unwrapped: the condition itself, not some text around it.
        EXPECT_EQ(st.error().Text(), c.want_is->Text());
      }
      if (!c.want_text.empty()) {
        EXPECT_EQ(st.error().Text(), c.want_text);
      }
      if (c.want_decode_error) {
        // A body that arrived whole but does not decode must not look like the end of the stream,
        // or a caller would take corrupt data for an orderly close.
        EXPECT_FALSE(st.error().Is(ErrEOF) || st.error().Is(ErrUnexpectedEOF));
        EXPECT_NE(st.error().Text().find("tarno.v1.AgentMessage"), std::string::npos)
            << st.error().Text();
        EXPECT_EQ(got.msg_case(), pb::AgentMessage::MSG_NOT_SET);
      }
      // Even a body that fails to decode has been read to its end by then.
      const size_t want = c.want_consumed == SIZE_MAX ? c.input.size() : c.want_consumed;
      EXPECT_EQ(r.consumed(), want);
    }
  }
}

TEST(ReadMsgTest, StreamEndingBetweenFramesIsAnOrderlyEnd) {
  const std::string body = SampleHello().SerializeAsString();
  MemReader r(Frame(body) + Frame(""));
  pb::AgentMessage got;
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.hello().hostname(), "hé-host ✓");
  // The empty frame succeeds and clears the hello left by the first read. Only the third call,
  // with no header byte to find, reports the end, which keeps an empty message and a finished
  // stream apart.
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  EXPECT_EQ(got.msg_case(), pb::AgentMessage::MSG_NOT_SET);
  auto st = ReadMsg(r, got, DefaultMaxFrame);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEOF));
  EXPECT_EQ(st.error().Text(), "EOF");
}

TEST(ReadMsgTest, OtherReadErrorsComeBackAsTheyWere) {
  const Error reset("stream reset: code 7");
  // The error strikes before the header, inside it, right after it, and two bytes into the body. A
  // clean end at these points would give EOF, unexpected EOF, EOF and unexpected EOF; another
  // error must not be turned into either.
  for (size_t available : {0u, 2u, 4u, 6u}) {
    SCOPED_TRACE(available);
    MemReader r((FrameHeader(5) + "abcde").substr(0, available), SIZE_MAX, reset);
    pb::AgentMessage got;
    auto st = ReadMsg(r, got, DefaultMaxFrame);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(reset));
    EXPECT_EQ(st.error().Text(), "stream reset: code 7");
  }
}

TEST(ReadMsgTest, UnknownFieldsAreKeptAndWrittenAgain) {
  // Hello field 6 (retired) as a string, and an unknown field 99 as a varint.
  const std::string hello = std::string("\x32\x0a" "10.0.0.0/8" "\x98\x06\x01", 15);
  // The Hello is 15 bytes long. Lengths below 128 fit one varint byte, so a single char is enough
  // for it here.
  const std::string body = "\x0a" + std::string(1, static_cast<char>(hello.size())) + hello;
  MemReader r(Frame(body));
  pb::AgentMessage got;
  ASSERT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  ASSERT_TRUE(got.has_hello());
  EXPECT_EQ(got.hello().host_id(), "");

  MemWriter w;
  ASSERT_TRUE(WriteMsg(w, got));
  // The frame must match byte for byte: a relay or an older program that decodes and writes again
  // loses no field it does not know.
  EXPECT_EQ(w.bytes(), Frame(body));
}

struct Utf8Case {
  std::string name;
  pb::AgentMessage msg;
  std::string field;  // the path the refusal names
};

// Builds messages with exactly one damaged string each, at different depths and in different kinds
// of field. The tests below depend on that: one looks for a single path, the other expects a
// single repair.
std::vector<Utf8Case> InvalidUtf8Cases() {
  const std::string bad = "ok\xC3\x28";
  std::vector<Utf8Case> cases;
  {
    pb::AgentMessage m;
    m.mutable_report()->add_vms()->set_vm_id("a");
    // The first entry is intact, so the path must carry index 1, not merely the first element.
    m.mutable_report()->add_vms()->set_last_error(bad);
    cases.push_back({"repeated message field", m, "report.vms[1].last_error"});
  }
  {
    pb::AgentMessage m = SampleHello();
    m.mutable_hello()->mutable_facts()->set_kernel(bad);
    cases.push_back({"nested message", m, "hello.facts.kernel"});
  }
  {
    pb::AgentMessage m = SampleHello();
    // The sample already holds two networks, which makes this one index 2.
    m.mutable_hello()->add_host_networks(bad);
    cases.push_back({"repeated string", m, "hello.host_networks[2]"});
  }
  {
    pb::AgentMessage m;
    m.mutable_console_opened()->set_error(bad);
    cases.push_back({"oneof case", m, "console_opened.error"});
  }
  {
    pb::AgentMessage m;
    // The bytes follow the pattern of a three-byte character, but UTF-8 excludes surrogates, so a
    // check of the bit pattern alone would let them through.
    m.mutable_report()->add_exposures()->set_reason("\xED\xA0\x80");  // a surrogate
    cases.push_back({"surrogate", m, "report.exposures[0].reason"});
  }
  return cases;
}

TEST(WriteMsgTest, RefusesInvalidUtf8AndWritesNothing) {
  for (const Utf8Case& c : InvalidUtf8Cases()) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    auto st = WriteMsg(w, c.msg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidUTF8));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(st.error().Text().rfind("marshal: ", 0), 0u) << st.error().Text();
    // The spaces on both sides demand the complete path; a longer path that merely contains it
    // does not match.
    EXPECT_NE(st.error().Text().find(" " + c.field + " "), std::string::npos)
        << st.error().Text();
    // Not even the header may be out: the peer would then wait for a body that never comes.
    EXPECT_TRUE(w.calls.empty());
  }
}

TEST(WriteMsgTest, RefusesInvalidUtf8InServerMessages) {
  pb::ServerMessage m;
  // FF occurs nowhere in valid UTF-8, so this single byte is enough.
  m.mutable_snapshot()->add_vms()->add_ssh_user_ca_authorized_keys("\xFF");
  MemWriter w;
  auto st = WriteMsg(w, m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("snapshot.vms[0].ssh_user_ca_authorized_keys[0]"),
            std::string::npos)
      << st.error().Text();
  EXPECT_TRUE(w.calls.empty());
}

TEST(WriteMsgTest, BytesFieldsMayHoldAnything) {
  pb::AgentMessage m;
  // The explicit length keeps the trailing zero byte in the value. The same bytes in a string
  // field would be refused.
  m.mutable_report()->add_quarantined()->set_vmspec_json("\xFF\xFE\x00", 3);
  MemWriter w;
  EXPECT_TRUE(WriteMsg(w, m));
}

TEST(WriteMsgTest, RepairedMessagesAreAccepted) {
  // Taken by non-const reference because MakeValidUtf8 repairs the message in place.
  for (Utf8Case& c : InvalidUtf8Cases()) {
    SCOPED_TRACE(c.name);
    // One damaged string per case gives a count of 1, the surrogate's three bytes included.
    EXPECT_EQ(MakeValidUtf8(c.msg), 1u);
    MemWriter w;
    ASSERT_TRUE(WriteMsg(w, c.msg));
    MemReader r(w.bytes());
    pb::AgentMessage got;
    EXPECT_TRUE(ReadMsg(r, got, DefaultMaxFrame));
  }
}

}  // namespace
}  // namespace tarno::transport
