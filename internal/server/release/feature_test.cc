/*
 * Pins the answers of the agent feature gates around their first versions, and the exact wording
 * of their texts. The version cases are tables run through SupportedBy or its host key shortcut,
 * with the version in the failure message.
 */
#include "internal/server/release/feature.h"

#include <gtest/gtest.h>

namespace tarno::server::release {
namespace {

TEST(FeatureTest, SupportedBy) {
  struct Case {
    const Feature* gate;
    const char* version;
    bool want;
  };
  // Each gate is tried at its own Since and just below it. The suffix in "v0.0.8-pre.1-3-gabc123"
  // does not push it below v0.0.8-pre.1, whereas "v0.0.9-dirty" is refused although its number is
  // higher, because it has no place in the order.
  const Case cases[] = {
      {&Volumes, "v0.0.8-pre.1", true},
      {&Volumes, "0.0.8-pre.1", true},  // the "v" is optional
      {&Volumes, "v0.0.8-pre.0", false},
      {&Volumes, "v0.0.8-pre.2", true},
      {&Volumes, "v0.0.7", false},
      {&Volumes, "v0.0.8", true},  // a release is above its pre-releases
      {&Volumes, "v0.0.8-pre.1-3-gabc123", true},
      {&Volumes, "v0.1.0", true},
      {&Volumes, "", false},
      {&Volumes, "dev", false},
      {&Volumes, "v0.0.9-dirty", false},
      {&CertifiedHostKeys, "v0.0.4", true},
      {&CertifiedHostKeys, "v0.0.3", false},
      {&CertifiedHostKeys, "v0.0.4-pre.7", false},
      {&CertifiedHostKeys, "v1.0.0", true},
      {&DatagramExposures, "v0.0.5", true},
      {&DatagramExposures, "v0.0.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate->SupportedBy(c.version), c.want) << c.gate->Name << " " << c.version;
  }
}

TEST(FeatureTest, UnreadableSinceSupportsNothing) {
  const Feature broken{"x", "latest", "y"};
  EXPECT_FALSE(broken.SupportedBy("v9.9.9"));
  // Equal strings are not enough: "latest" is outside the version order, so it does not even
  // support itself.
  EXPECT_FALSE(broken.SupportedBy("latest"));
}

// The answers themselves, not a comparison with the gate it is built on.
TEST(FeatureTest, CertifiesGuestHostKeysFromV004) {
  // "v0.0.10" shows that parts compare as numbers; as text it would sort below "v0.0.4".
  // "v0.1.0-pre.1" passes because a pre-release of a later version is still above v0.0.4.
  const struct {
    const char* version;
    bool want;
  } cases[] = {
      {"v0.0.3", false},       {"v0.0.4-pre.9", false}, {"v0.0.4", true},
      {"0.0.4", true},         {"v0.0.10", true},       {"v0.1.0-pre.1", true},
      {"v1.0.0", true},        {"", false},             {"dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CertifiesGuestHostKeys(c.version), c.want) << c.version;
}

// The texts are spelled out again here, so changing a gate's wording or first version means
// changing this test too.
TEST(FeatureTest, GateTexts) {
  EXPECT_EQ(CertifiedHostKeys.Name, "certified host keys");
  EXPECT_EQ(CertifiedHostKeys.Since, "v0.0.4");
  EXPECT_EQ(CertifiedHostKeys.Consequence,
            "a guest created there gets no certified host key, so nothing could verify it and "
            "it would be unreachable through the gate");
  EXPECT_EQ(DatagramExposures.Name, "datagram exposures");
  EXPECT_EQ(DatagramExposures.Since, "v0.0.5");
  EXPECT_EQ(DatagramExposures.Consequence,
            "a UDP grant there would be bound as TCP and reported active, publishing a port "
            "that carries no datagrams");
  EXPECT_EQ(Volumes.Name, "volumes");
  EXPECT_EQ(Volumes.Since, "v0.0.8-pre.1");
  EXPECT_EQ(Volumes.Consequence,
            "a guest created there would boot without its volumes and write the data meant "
            "for them to its root disk");
}

}  // namespace
}  // namespace tarno::server::release
