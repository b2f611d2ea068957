/*
 * Drives the release client with scripted HTTP answers and checks what it stores, which errors it
 * returns and how long it waits between polls. The fixture owns both the answer queue and a log of
 * body limits, and the fetcher inside each client borrows them, so a test queues answers, calls
 * Refresh or Poll, then inspects Latest and the log. Answers are used up in order, one per fetch.
 * Poll tests mostly replace sleeping with a recorder that cancels the context after a set number
 * of waits; two pass no sleep function and cancel from inside the fetch instead.
 */
#include "internal/server/release/release.h"

#include <deque>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::server::release {
namespace {

using namespace std::chrono_literals;

const std::string kURL = "https://releases.example/dl/latest/manifest.json";
const std::string kGood =
    R"({"version":"v0.0.9","artifacts":{"tarno-agent":{"linux/amd64":)"
    R"({"url":"https://r.example/a","sha256":"ab"}}}})";

// One named object, because ErrorsKeepTheirCauses looks for it in the returned error with
// base::Is; the error table compares only its text.
const base::Error ErrTransport("connection refused");

// Answers from a script, one entry per Get, honouring max_body as a real fetcher does.
class FakeFetcher : public Fetcher {
 public:
  // Both pointers are borrowed from the fixture. Clients are locals of the test body, so they are
  // gone before the fixture's members are destroyed.
  explicit FakeFetcher(std::deque<base::Result<Response>>* script, std::vector<size_t>* caps)
      : script_(script), caps_(caps) {}

  base::Result<Response> Get(const base::Context&, const std::string& url,
                             size_t max_body) override {
    EXPECT_EQ(url, kURL);
    // Logged before anything can return, so the size of this list is the number of fetches,
    // including one that finds the script empty.
    caps_->push_back(max_body);
    // The hook runs before the answer is taken, so a cancellation made in it lands while the fetch
    // is still in progress.
    if (on_get) on_get();
    // A fetch the test did not plan for becomes an ordinary error instead of a call to front() on
    // an empty queue.
    if (script_->empty()) return base::Fail("script exhausted");
    auto r = std::move(script_->front());
    script_->pop_front();
    // Only a body longer than the limit is cut and flagged; one of exactly max_body bytes passes
    // whole with truncated still false.
    if (r && r->body.size() > max_body) {
      r->body.resize(max_body);
      r->truncated = true;
    }
    return r;
  }

  std::function<void()> on_get;  // runs inside every Get

 private:
  std::deque<base::Result<Response>>* script_;
  std::vector<size_t>* caps_;
};

base::Result<Response> Answer(long status, std::string body) {
  return Response{status, std::move(body), false};
}

class ClientTest : public ::testing::Test {
 protected:
  // The hook has to be set before the fetcher is moved into the client, since the test keeps no
  // pointer to it afterwards. A null sleep leaves the client with its real one.
  Client MakeClient(Client::SleepFn sleep = nullptr, std::function<void()> on_get = nullptr) {
    auto f = std::make_unique<FakeFetcher>(&script_, &caps_);
    f->on_get = std::move(on_get);
    return Client(kURL, {std::move(f), std::move(sleep)});
  }
  std::deque<base::Result<Response>> script_;
  std::vector<size_t> caps_;
};

TEST_F(ClientTest, NoManifestBeforeFirstSuccess) {
  auto c = MakeClient();
  EXPECT_EQ(c.Latest(), nullptr);
}

TEST_F(ClientTest, RefreshStoresTheManifest) {
  // Text after the closing brace must not turn a complete manifest into a decode error.
  script_.push_back(Answer(200, kGood + "\n trailing text is never read"));
  auto c = MakeClient();
  ASSERT_TRUE(c.Refresh(base::Context::Background()));
  auto m = c.Latest();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->version, "v0.0.9");
  ASSERT_NE(m->Find("tarno-agent", "linux/amd64"), nullptr);
  EXPECT_EQ(m->Find("tarno-agent", "linux/amd64")->url, "https://r.example/a");
  // The braces build a one-element list, so this asserts a single fetch with a limit of 1048576
  // bytes.
  EXPECT_EQ(caps_, std::vector<size_t>{1 << 20});
}

TEST_F(ClientTest, RefreshErrors) {
  // Carries ErrInvalidURL as its cause. The first table row expects its text back without the
  // "fetch release manifest: " prefix that the transport error gets.
  const base::Error bad_url =
      base::Error::WithCause("invalid request URL: Malformed input", ErrInvalidURL);
  struct Case {
    const char* name;
    base::Result<Response> answer;
    std::string want;  // the whole error text
  };
  // 199 and 300 sit just outside the 2xx range, and their good bodies show that the status is
  // judged before the body. A JSON null passes decoding and fails only at the version check, like
  // an object without that field.
  const Case cases[] = {
      {"bad url", base::Fail(bad_url), "invalid request URL: Malformed input"},
      {"transport", base::Fail(ErrTransport), "fetch release manifest: connection refused"},
      {"404", Answer(404, "not here"), "fetch release manifest: HTTP 404"},
      {"500", Answer(500, kGood), "fetch release manifest: HTTP 500"},
      {"199", Answer(199, kGood), "fetch release manifest: HTTP 199"},
      {"300", Answer(300, kGood), "fetch release manifest: HTTP 300"},
      {"empty version", Answer(200, R"({"version":""})"), "release manifest has no version"},
      {"no version", Answer(200, R"({"artifacts":{}})"), "release manifest has no version"},
      {"null", Answer(200, "null"), "release manifest has no version"},
  };
  for (const auto& c : cases) {
    script_.clear();
    // The good answer comes first so that the failing second Refresh has a stored manifest it
    // could wrongly replace.
    script_.push_back(Answer(200, kGood));
    script_.push_back(c.answer);
    auto client = MakeClient();
    ASSERT_TRUE(client.Refresh(base::Context::Background())) << c.name;
    auto st = client.Refresh(base::Context::Background());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // The earlier manifest stays in force.
    ASSERT_NE(client.Latest(), nullptr) << c.name;
    EXPECT_EQ(client.Latest()->version, "v0.0.9") << c.name;
  }
}

// Compares identity, not wording: a caller must be able to tell a transport failure from a bad URL
// with base::Is, even where the client has put its own prefix in front.
TEST_F(ClientTest, ErrorsKeepTheirCauses) {
  script_.push_back(base::Fail(ErrTransport));
  script_.push_back(base::Fail(base::Error::WithCause("invalid request URL: x", ErrInvalidURL)));
  auto c = MakeClient();
  auto transport = c.Refresh(base::Context::Background());
  ASSERT_FALSE(transport);
  EXPECT_TRUE(base::Is(transport.error(), ErrTransport));
  auto url = c.Refresh(base::Context::Background());
  ASSERT_FALSE(url);
  EXPECT_TRUE(base::Is(url.error(), ErrInvalidURL));
}

TEST_F(ClientTest, DecodeFailures) {
  // The padding alone is 2097152 bytes, so the fetcher cuts the body at 1048576, inside the string
  // value, and the decoder sees JSON that never closes.
  std::string big = R"({"version":"v1.0.0","pad":")" + std::string(2 << 20, 'a') + R"("})";
  // Covers no input, an unfinished object, text that is not JSON, a wrong type for version, a
  // wrong top-level type and the cut-off body.
  const std::string bodies[] = {
      "", "{", "not json", R"({"version":5})", "[1,2]", big,
  };
  for (const auto& body : bodies) {
    script_.clear();
    script_.push_back(Answer(200, body));
    auto c = MakeClient();
    auto st = c.Refresh(base::Context::Background());
    ASSERT_FALSE(st) << body.substr(0, 40);
    EXPECT_TRUE(st.error().Text().starts_with("decode release manifest: ")) << st.error().Text();
    EXPECT_LT(st.error().Text().size(), 300u);  // a cut-off value must not fill a log line
    EXPECT_EQ(c.Latest(), nullptr);
  }
}

TEST_F(ClientTest, ManifestJustUnderTheCapIsRead) {
  std::string head = R"({"version":"v1.0.0","pad":")";
  std::string tail = R"("})";
  // The wrapping takes 27 + 2 bytes, leaving 1048547 for padding. The total equals the limit, the
  // largest body the fetcher hands over uncut.
  std::string body = head + std::string((1 << 20) - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), size_t{1} << 20);
  script_.push_back(Answer(200, body));
  auto c = MakeClient();
  ASSERT_TRUE(c.Refresh(base::Context::Background()));
  EXPECT_EQ(c.Latest()->version, "v1.0.0");
}

TEST_F(ClientTest, LatestIsSharedNotRewritten) {
  script_.push_back(Answer(200, kGood));
  script_.push_back(Answer(200, R"({"version":"v0.1.0"})"));
  auto c = MakeClient();
  ASSERT_TRUE(c.Refresh(base::Context::Background()));
  // Taken before the second Refresh, so it shows whether a refresh puts a new manifest in place or
  // edits the one readers already hold.
  auto held = c.Latest();
  ASSERT_TRUE(c.Refresh(base::Context::Background()));
  EXPECT_EQ(held->version, "v0.0.9");  // a reader's manifest never changes under it
  EXPECT_EQ(c.Latest()->version, "v0.1.0");
}

// Records each wait and ends polling after `stop_after` of them.
struct FakeSleeper {
  // Must share its cancellation with the context given to Poll; the tests pass the same one to
  // both.
  base::Context ctx;
  size_t stop_after;
  std::vector<std::chrono::nanoseconds> waits;
  // The function captures this, so the sleeper must outlive the Poll call and stay where it is.
  Client::SleepFn Fn() {
    return [this](const base::Context& c, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // The wait is recorded before the cancel, so the last one counts too: with stop_after 2
      // there are two fetches and two waits, and the false result then ends polling.
      if (waits.size() >= stop_after) ctx.Cancel();
      return !c.Done();
    };
  }
};

TEST_F(ClientTest, PollSchedule) {
  // Traced: 404 and the broken JSON are each followed by 15 minutes, the first good answer by 24
  // hours, and the later 500 still by 24 hours. The last answer carries v2.0.0, which shows that
  // polling goes on storing after a failure.
  script_ = {Answer(404, ""),   Answer(200, "{"),   Answer(200, kGood),
             Answer(500, ""),   Answer(200, kGood), Answer(200, R"({"version":"v2.0.0"})")};
  auto ctx = base::Context::Background().WithCancel();
  FakeSleeper sleeper{ctx, 6, {}};
  auto c = MakeClient(sleeper.Fn());
  std::vector<std::string> errors;
  c.Poll(ctx, 24h, [&](const base::Error& e) { errors.push_back(e.Text()); });

  // At once; then every 15 minutes until the first success; then every 24 hours, a failure
  // not shortening it.
  using N = std::chrono::nanoseconds;
  EXPECT_EQ(sleeper.waits, (std::vector<N>{15min, 15min, 24h, 24h, 24h, 24h}));
  EXPECT_EQ(caps_.size(), 6u);  // the sixth wait ended polling without another fetch
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "fetch release manifest: HTTP 404");
  EXPECT_TRUE(errors[1].starts_with("decode release manifest: ")) << errors[1];
  EXPECT_EQ(errors[2], "fetch release manifest: HTTP 500");
  EXPECT_EQ(c.Latest()->version, "v2.0.0");
}

TEST_F(ClientTest, PollWithoutCallbackKeepsGoing) {
  // The failure comes first, so Poll has an error to report and no callback to give it to; it must
  // still reach the second answer.
  script_ = {Answer(404, ""), Answer(200, kGood)};
  auto ctx = base::Context::Background().WithCancel();
  FakeSleeper sleeper{ctx, 2, {}};
  auto c = MakeClient(sleeper.Fn());
  c.Poll(ctx, 1h);
  using N = std::chrono::nanoseconds;
  EXPECT_EQ(sleeper.waits, (std::vector<N>{15min, 1h}));
  EXPECT_EQ(c.Latest()->version, "v0.0.9");
}

TEST_F(ClientTest, PollStopsWhenContextEndsDuringTheWait) {
  script_ = {Answer(200, kGood)};
  auto ctx = base::Context::Background().WithCancel();
  // Declared outside the hook because a jthread joins when destroyed: as a local of the hook it
  // would hold up the fetch until the cancel was done.
  std::jthread canceller;
  // The real sleep: a 24-hour wait that the cancellation, sent while the first fetch runs,
  // must cut short without another fetch.
  auto c = MakeClient(nullptr, [&] { canceller = std::jthread([ctx] { ctx.Cancel(); }); });
  std::vector<std::string> errors;
  c.Poll(ctx, 24h, [&](const base::Error& e) { errors.push_back(e.Text()); });
  // If the cancellation did not interrupt the wait, Poll would block here for 24 hours rather than
  // fail an assertion.
  EXPECT_EQ(caps_.size(), 1u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientTest, PollDoesNotReportAFetchCutShortByItsEnd) {
  auto ctx = base::Context::Background().WithCancel();
  script_ = {base::Fail(base::ErrCanceled)};
  // The context is already cancelled when ErrCanceled comes back, so Poll has a failed Refresh in
  // hand and must still keep it from the callback.
  auto c = MakeClient(nullptr, [&] { ctx.Cancel(); });
  std::vector<std::string> errors;
  c.Poll(ctx, 24h, [&](const base::Error& e) { errors.push_back(e.Text()); });
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(caps_.size(), 1u);
}

}  // namespace
}  // namespace tarno::server::release
