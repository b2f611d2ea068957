// Fuzz entry for ReadMsg: an input is the bytes of one stream, read as a sequence of
// frames holding AgentMessage envelopes and, separately, ServerMessage envelopes, both in
// one piece and in small pieces. Besides crashes and sanitizer reports it aborts when a
// property of the framing breaks:
//   - a stream ends (ErrEOF, ErrUnexpectedEOF) only once all of it has been consumed;
//   - a refused header leaves the body unread;
//   - whatever decodes can be written again by WriteMsg and reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/pb/pb.h"
#include "internal/transport/framing.h"

namespace tarno::transport {
namespace {

class MemReader : public Reader {
 public:
  MemReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::Fail(ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemWriter : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "framing property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

template <typename Envelope>
void ReadStream(std::string_view data, size_t chunk) {
  MemReader r(data, chunk);
  for (;;) {
    const size_t start = r.pos();
    Envelope m;
    auto st = ReadMsg(r, m, DefaultMaxFrame);
    if (!st) {
      const base::Error& e = st.error();
      const size_t consumed = r.pos() - start;
      if (e.Is(ErrEOF) || e.Is(ErrUnexpectedEOF)) {
        if (r.pos() != data.size()) Broken("end before the data ran out", e.Text());
        // A plain end only before a header or right after one; otherwise it is unexpected.
        const bool at_boundary = consumed == 0 || consumed == 4;
        if (e.Is(ErrEOF) != at_boundary) Broken("wrong kind of end", e.Text());
      } else if (e.Text().starts_with("frame too large: ") && consumed != 4) {
        Broken("body read after a refused header", e.Text());
      }
      return;
    }
    MemWriter w;
    if (auto wst = WriteMsg(w, m); !wst) Broken("decoded message cannot be written", wst.error().Text());
    MemReader again(w.out, SIZE_MAX);
    Envelope back;
    if (auto rst = ReadMsg(again, back, UINT32_MAX); !rst) {
      Broken("written message cannot be read", rst.error().Text());
    }
    if (back.SerializeAsString() != m.SerializeAsString()) Broken("round trip changed", m.ShortDebugString());
  }
}

}  // namespace
}  // namespace tarno::transport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  transport::ReadStream<pb::AgentMessage>(stream, SIZE_MAX);
  transport::ReadStream<pb::ServerMessage>(stream, SIZE_MAX);
  transport::ReadStream<pb::AgentMessage>(stream, 3);
  return 0;
}
