#include "internal/agent/permanent/permanent.h"

#include <gtest/gtest.h>

namespace tarno::agent::permanent {
namespace {

// The engine's test: the first mark along the chain decides.
bool IsPermanent(const base::Error& err) {
  const Mark* m = err.As<Mark>();
  return m != nullptr && m->Permanent();
}

TEST(Permanent, SurvivesWrappingWithTheTextUnchanged) {
  base::Error err = Errorf("disk_gb {} out of range [1, {}]", 0, 1048576);
  EXPECT_EQ(err.Text(), "disk_gb 0 out of range [1, 1048576]");
  EXPECT_TRUE(IsPermanent(err));

  base::Error wrapped = base::Error::Wrap("create vm", base::Error::Wrap("prepare disk", err));
  EXPECT_EQ(wrapped.Text(), "create vm: prepare disk: disk_gb 0 out of range [1, 1048576]");
  EXPECT_TRUE(IsPermanent(wrapped));
  EXPECT_TRUE(base::Is(wrapped, err));
}

TEST(Permanent, WrapsAnErrorArgument) {
  const base::Error cause = base::Error::Sentinel("unknown format");
  base::Error err = Errorf("read image {}: {}", "/x/img", cause);
  EXPECT_EQ(err.Text(), "read image /x/img: unknown format");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_TRUE(base::Is(base::Error::Wrap("outer", err), cause));
}

TEST(Permanent, OrdinaryErrorsAreNotPermanent) {
  EXPECT_FALSE(IsPermanent(base::Error("a permanent failure, they say")));
  EXPECT_FALSE(IsPermanent(base::Error::Wrap("permanent", base::Error("cause"))));
}

}  // namespace
}  // namespace tarno::agent::permanent
