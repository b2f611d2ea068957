/*
 * Checks that the mark travels with the error chain and not with the wording. Marked errors stay
 * permanent under further wraps and keep both their exact text and the identity of their cause,
 * while errors made without the mark are not permanent, whatever they say or wrap. ErrDisk is the
 * shared cause whose identity the tests look for.
 */
#include "internal/agent/permanent/permanent.h"

#include <gtest/gtest.h>

namespace tarno::agent::permanent {
namespace {

const base::Error ErrDisk = base::Error::Sentinel("disk gone");

TEST(Permanent, SurvivesOrdinaryWrapping) {
  const base::Error marked = Errorf("image {} is a {} image", "http://x/i", "vmdk");
  const base::Error twice = base::Error::Wrap("create vm", base::Error::Wrap("fetch image", marked));
  EXPECT_TRUE(IsPermanent(marked));
  EXPECT_TRUE(IsPermanent(twice));
  EXPECT_EQ(marked.Text(), "image http://x/i is a vmdk image");
  EXPECT_EQ(twice.Text(), "create vm: fetch image: image http://x/i is a vmdk image");
  // Identity holds through both wraps, so a caller can still test for the very error that was
  // marked.
  EXPECT_TRUE(twice.Is(marked));
}

TEST(Permanent, WrappedCauseKeepsItsIdentity) {
  const base::Error marked = Errorw(ErrDisk, "volume {}", "v1");
  EXPECT_EQ(marked.Text(), "volume v1: disk gone");
  EXPECT_TRUE(IsPermanent(marked));
  EXPECT_TRUE(base::Is(marked, ErrDisk));
  EXPECT_TRUE(base::Is(base::Error::Wrap("outer", marked), ErrDisk));

  // Errorf prints an error argument and keeps it testable, as a wrapped cause.
  const base::Error printed = Errorf("volume {}: {}", "v1", ErrDisk);
  EXPECT_EQ(printed.Text(), "volume v1: disk gone");
  EXPECT_TRUE(IsPermanent(printed));
  EXPECT_TRUE(base::Is(printed, ErrDisk));
  EXPECT_TRUE(base::Is(base::Error::Wrap("outer", printed), ErrDisk));

  const base::Error again = Marked(ErrDisk);
  EXPECT_EQ(again.Text(), "disk gone");
  EXPECT_TRUE(base::Is(again, ErrDisk));
  EXPECT_TRUE(IsPermanent(again));
  EXPECT_FALSE(IsPermanent(ErrDisk));  // marking made a new value
}

TEST(Permanent, OrdinaryErrorsAreNot) {
  // The first three are built with the word "permanent", so a check that searched the message
  // would wrongly accept them.
  const base::Error cases[] = {
      base::Error("a permanent failure, says the text"),
      base::Error::Wrap("permanent", base::Error("permanent")),
      base::Error::WithCause("permanent", ErrDisk),
      ErrDisk,
  };
  for (const base::Error& e : cases) EXPECT_FALSE(IsPermanent(e)) << e.Text();
}

}  // namespace
}  // namespace tarno::agent::permanent
