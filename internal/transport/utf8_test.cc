/*
 * Tests the UTF-8 check and repair on generated protobuf messages. A table of edge-case texts
 * compares the check with protobuf's own parser, and two further tests cover the walk through
 * nested and repeated fields and the rule that repairing leaves absent sub-messages absent.
 */
#include "internal/transport/utf8.h"

#include <string>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "internal/pb/pb.h"

namespace tarno::transport {
namespace {

// Texts at the edges of well-formed UTF-8.
struct Case {
  const char* name;
  std::string text;
  bool valid;
};

// The NUL case passes its length, since a string built from the bare literal would end at the NUL.
const Case kCases[] = {
    {"empty", "", true},
    {"two to four bytes", "é ✓ 😀", true},
    {"NUL", std::string("a\0b", 3), true},
    {"highest code point", "\xF4\x8F\xBF\xBF", true},
    {"lone continuation", "a\x80z", false},
    {"overlong slash", "\xC0\xAF", false},
    {"overlong three bytes", "\xE0\x80\xAF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"cut off at the end", "ok\xE2\x82", false},
    {"invalid lead byte", "\xFF", false},
};

// WriteMsg's check must refuse exactly what the peer's decoder refuses: more, and good
// frames are never sent; less, and the peer drops the connection.
TEST(Utf8Test, CheckAgreesWithProtobufDecoder) {
  google::protobuf::LogSilencer quiet;  // the encoder logs invalid strings
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pb::VMStatus m;
    m.set_last_error(c.text);
    EXPECT_EQ(FindInvalidUtf8(m).has_value(), !c.valid);
    pb::VMStatus back;
    // Serializing writes the bad bytes anyway, so the result of parsing is the decoder's verdict.
    EXPECT_EQ(back.ParseFromString(m.SerializeAsString()), c.valid);
  }
}

TEST(Utf8Test, FindAndRepairWalkEveryStringField) {
  pb::ServerMessage m;
  pb::Snapshot* s = m.mutable_snapshot();
  s->add_vms()->set_name("fine");
  s->mutable_vms(0)->add_volume_ids("v1");
  s->mutable_vms(0)->add_volume_ids("\xC3");
  s->mutable_agent_upgrade()->set_url("\xFE");
  s->set_min_agent_version("v1.0.0");
  // Element 0, "v1", passes; the bad URL is not reported because the search stops at the first
  // failure.
  EXPECT_EQ(FindInvalidUtf8(m), "snapshot.vms[0].volume_ids[1]");

  // The two are volume_ids[1] and the upgrade URL.
  EXPECT_EQ(MakeValidUtf8(m), 2u);
  EXPECT_EQ(FindInvalidUtf8(m), std::nullopt);
  EXPECT_EQ(s->vms(0).volume_ids(1), "\uFFFD");
  EXPECT_EQ(s->agent_upgrade().url(), "\uFFFD");
  EXPECT_EQ(s->vms(0).name(), "fine");
  // U+FFFD is itself valid, so a second repair finds nothing to change.
  EXPECT_EQ(MakeValidUtf8(m), 0u);
}

TEST(Utf8Test, RepairCreatesNoAbsentSubMessages) {
  pb::AgentMessage m;
  m.mutable_hello()->set_os("linux");
  EXPECT_EQ(MakeValidUtf8(m), 0u);
  // Asking for a mutable sub-message would create it, so the repair must visit only fields that
  // are present.
  EXPECT_FALSE(m.hello().has_facts());
  EXPECT_FALSE(m.hello().has_capacity());
}

}  // namespace
}  // namespace tarno::transport
