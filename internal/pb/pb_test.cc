/*
 * Pins down the protobuf behaviour the link relies on: descriptors registered at start, defaults
 * for absent data, retired fields kept as unknown, and a one-line text form. The tests work on
 * small messages built in place.
 */
#include "internal/pb/pb.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace tarno {
namespace {

TEST(PbTest, DescriptorIsRegisteredAtStart) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"tarno.v1.AgentMessage", "tarno.v1.ServerMessage",
                           "tarno.v1.VolumeStatus"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* file = pool->FindFileByName("tarno/v1/sync/sync.proto");
  ASSERT_NE(file, nullptr);
  // Exact counts, so adding or removing a message fails here; the field table in wire_test.cc has
  // to list the same 21.
  EXPECT_EQ(file->message_type_count(), 21);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
}

TEST(PbTest, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(pb::Snapshot{}.SerializeAsString(), "");
  EXPECT_EQ(pb::AgentMessage{}.SerializeAsString(), "");
  pb::Snapshot back;
  // Set first to show that parsing clears the message: the 3 must be gone afterwards.
  back.set_epoch(3);
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.epoch(), 0u);
  EXPECT_EQ(back.vms_size(), 0);
}

TEST(PbTest, AbsentSubMessagesReadAsEmpty) {
  pb::AgentMessage m;
  m.mutable_hello()->set_os("linux");
  pb::AgentMessage back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_FALSE(back.hello().has_facts());
  // Reading an absent sub-message yields its default instance, so only has_facts() tells absent
  // from empty.
  EXPECT_EQ(back.hello().facts().agent_version(), "");
  EXPECT_FALSE(pb::ServerMessage{}.snapshot().has_agent_upgrade());
}

// Retired numbers: Hello 6, VMSpec 13 to 16. A peer that still sends them is read without
// error, and the values land among the unknown fields, not in some current field.
TEST(PbTest, RetiredFieldsAreReadAsUnknown) {
  // 0x32 is 6 * 8 + 2, field 6 length-delimited, holding three bytes; 0x0a is field 1, holding
  // "id".
  const std::string hello_bytes = std::string("\x32\x03" "x/8" "\x0a\x02" "id", 9);
  pb::Hello hello;
  ASSERT_TRUE(hello.ParseFromString(hello_bytes));
  EXPECT_EQ(hello.host_id(), "id");
  EXPECT_EQ(hello.GetReflection()->GetUnknownFields(hello).field_count(), 1);

  std::string spec_bytes;
  for (char tag : {'\x68', '\x70', '\x78'}) spec_bytes += std::string{tag, '\x01'};  // 13..15
  // Tag 16 * 8 + 2 = 130 no longer fits seven bits, hence the two bytes 0x82 0x01.
  spec_bytes += std::string("\x82\x01\x01z", 4);                                      // 16
  pb::VMSpec spec;
  ASSERT_TRUE(spec.ParseFromString(spec_bytes));
  EXPECT_EQ(spec.GetReflection()->GetUnknownFields(spec).field_count(), 4);
  EXPECT_EQ(spec.SerializeAsString(), spec_bytes) << "unknown fields are kept";
}

TEST(PbTest, TextFormForLogs) {
  pb::ServerMessage m;
  m.mutable_tcp_open()->set_vm_id("vm1");
  m.mutable_tcp_open()->set_port(22);
  EXPECT_EQ(m.ShortDebugString(), "tcp_open { vm_id: \"vm1\" port: 22 }");
}

}  // namespace
}  // namespace tarno
