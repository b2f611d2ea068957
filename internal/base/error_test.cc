/*
 * Tests how errors keep their identity, text and payload when they are wrapped, copied or
 * rephrased. Two sentinels with the same text serve throughout to show that matching goes by
 * identity.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

const Error ErrMissing = Error::Sentinel("not found");
const Error ErrMissingToo = Error::Sentinel("not found");  // same text, other identity

struct Conflict {
  std::vector<int> rows;
};

// Builds a chain of whole, twice, once and ErrMissing, then asks Is() in both directions: a
// wrapper matches what lies beneath it, but a cause never matches its wrapper.
TEST(ErrorTest, IdentityThroughWrapping) {
  const Error once = Error::Wrap("read row", ErrMissing);
  const Error twice = Error::Wrap("load host", once);
  const Error whole = Error::WithCause("host h1 is gone", twice);
  const Error copy = twice;
  struct Case {
    const char* name;
    // References are enough here: the named errors outlive the table, and the temporary Error in
    // the last row lives as long as the array it initializes.
    const Error& err;
    const Error& target;
    bool want;
  };
  const Case cases[] = {
      {"sentinel is itself", ErrMissing, ErrMissing, true},
      {"one level", once, ErrMissing, true},
      {"two levels", twice, ErrMissing, true},
      {"two levels, middle", twice, once, true},
      {"copy", copy, ErrMissing, true},
      {"copy is the original", copy, twice, true},
      {"with cause", whole, ErrMissing, true},
      {"cause is not its wrapper", once, twice, false},
      {"sentinel is not its wrapper", ErrMissing, once, false},
      {"same text, other sentinel", ErrMissing, ErrMissingToo, false},
      {"same text, other sentinel, reversed", ErrMissingToo, ErrMissing, false},
      {"wrapped, other sentinel", twice, ErrMissingToo, false},
      {"plain error with the same text", Error("not found"), ErrMissing, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
  EXPECT_EQ(twice.Text(), "load host: read row: not found");
  EXPECT_EQ(whole.Text(), "host h1 is gone");
  ASSERT_TRUE(twice.Cause().has_value());
  // Cause() peels off one layer only, so the text still holds the inner wrapping.
  EXPECT_EQ(twice.Cause()->Text(), "read row: not found");
  EXPECT_FALSE(ErrMissing.Cause().has_value());
}

// A rephrased sentinel must match the sentinel it came from, alone and when wrapped again, but not
// the other one with the same text.
TEST(ErrorTest, RephrasedKeepsIdentity) {
  const Error r = ErrMissing.Rephrased("no such host");
  EXPECT_EQ(r.Text(), "no such host");
  EXPECT_TRUE(Is(r, ErrMissing));
  EXPECT_TRUE(Is(Error::Wrap("get", r), ErrMissing));
  EXPECT_FALSE(Is(r, ErrMissingToo));
  // Rephrasing a wrapper keeps the chain beneath it.
  const Error w = Error::Wrap("read row", ErrMissing).Rephrased("row gone");
  EXPECT_TRUE(Is(w, ErrMissing));
  EXPECT_EQ(w.Text(), "row gone");
  // The original is unchanged.
  EXPECT_EQ(ErrMissing.Text(), "not found");
}

TEST(ErrorTest, TypedPayloadThroughWrapping) {
  const Error conflict = Error::WithPayload("conflicting rows", Conflict{{3, 7}});
  // Two wrappers lie above the payload, so As() must walk to the third node to find it.
  const Error outer = Error::Wrap("create vm", Error::Wrap("insert", conflict));
  const Conflict* c = outer.As<Conflict>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rows, (std::vector<int>{3, 7}));
  EXPECT_TRUE(Is(outer, conflict));
  // A payload of another type is passed over, and the search ends in nullptr, as it does for a
  // chain with no payload.
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(ErrMissing.As<Conflict>(), nullptr);
  EXPECT_EQ(outer.Text(), "create vm: insert: conflicting rows");
}

TEST(ErrorTest, Helpers) {
  auto f = []() -> Result<int> { return Failf("bad {} {}", "value", 3); };
  EXPECT_EQ(f().error().Text(), "bad value 3");
  // Failw fits a Status as well as a Result with a value, and keeps the cause for Is().
  auto w = []() -> Status { return Failw(ErrMissing, "open {}", "/x"); };
  EXPECT_EQ(w().error().Text(), "open /x: not found");
  EXPECT_TRUE(Is(w().error(), ErrMissing));
  EXPECT_EQ(ErrText(nullptr), "<nil>");
  EXPECT_EQ(ErrText(&ErrMissing), "not found");
  EXPECT_EQ(ErrnoError("open x", ENOENT).Text(), "open x: No such file or directory");
  // Goes through the fmt::formatter specialization, which prints the text alone.
  EXPECT_EQ(fmt::format("[{}]", ErrMissing), "[not found]");
}

}  // namespace
}  // namespace tarno::base
