// The cache against a real HTTP server on loopback and real files.
#include "internal/agent/imagecache/cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/diskimage/diskimage.h"
#include "internal/agent/diskimage/fixture_testutil.h"
#include "internal/agent/imagecache/cache_testutil.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/base/quote.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::agent::imagecache {
namespace {

using namespace std::chrono_literals;
using diskimage::testutil::TempDir;
using httpget::testutil::Reply;
using httpget::testutil::TestServer;
using testutil::Listing;
using testutil::Sha256Hex;

// A client that must not be used: hits need no network.
class NoNetwork final : public HTTPDoer {
 public:
  // The failure is recorded on the test itself, so a cache that swallowed the returned error would
  // still be caught.
  base::Result<httpget::Head> Get(const base::Context&, const std::string& url, httpget::Sink&) override {
    ADD_FAILURE() << "network used for " << url;
    return base::Fail("no network");
  }
};

// Records each progress report as a (done, total) pair. The callback holds a pointer to this
// object, so a Reports must outlive the Ensure call it is passed to; the mutex covers reports that
// arrive from another thread.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  Progress Fn() {
    return [this](int64_t done, int64_t total) {
      std::lock_guard lk(mu);
      calls.emplace_back(done, total);
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// Each test gets its own directory, server and captured log. The tests keep their caches as
// locals, so a cache is destroyed before the log and directory it points into.
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> Make(Options opts = {}) {
    // Tests that read log lines depend on this default. The option is a plain pointer into the
    // fixture, not a copy.
    if (opts.log == nullptr) opts.log = &log_.logger();
    return std::make_unique<Cache>(dir_.path(), std::move(opts));
  }

  // Serves `body` at `path` and returns its URL.
  std::string Serve(const std::string& path, std::string body) {
    // Tests call this again for a path they have already used and count on the newer body being
    // the one served.
    srv_.Route(path, Reply::Body(200, std::move(body)));
    return srv_.URL(path);
  }

  // The name comes from the digest of the bytes as downloaded. For gzip and qcow2 that is not the
  // digest of the entry's contents.
  std::string Entry(const std::string& sha) { return dir_.Join(sha + ".raw"); }

  // A permanent failure with exactly this text, and nothing left in the directory.
  void ExpectRefused(const base::Result<std::string>& r, const std::string& text, bool permanent) {
    ASSERT_FALSE(r) << "succeeded: " << *r;
    // The whole text is compared, so changing an error message in the cache means changing the
    // expectation here.
    EXPECT_EQ(r.error().Text(), text);
    EXPECT_EQ(permanent::IsPermanent(r.error()), permanent) << r.error().Text();
    // An empty listing rules out temporaries as well as entries, so this helper fits only tests in
    // which no earlier Ensure has succeeded.
    EXPECT_TRUE(Listing(dir_.path()).empty()) << fmt::format("{}", fmt::join(Listing(dir_.path()), " "));
  }

  TempDir dir_;
  TestServer srv_;
  testutil::LogCapture log_;
};

// A digest must be exactly 64 lowercase hex digits. The cases are upper case, 63 digits, empty, 65
// digits, a final letter outside hex, and a final newline in place of the last digit.
TEST_F(CacheTest, RefusesABadSHA256WithoutDownloading) {
  auto cache = Make();
  const std::string good = Sha256Hex("x");
  std::string upper = good;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& sha : {upper, good.substr(1), std::string(), good + "0",
                                 std::string(63, 'a') + "g", good.substr(0, 63) + "\n"}) {
    auto r = cache->Ensure(base::Context::Background(), srv_.URL("/img"), sha);
    ASSERT_FALSE(r) << sha;
    EXPECT_EQ(r.error().Text(), "invalid sha256: " + base::Quote(sha));
    // Even a malformed digest is not marked permanent.
    EXPECT_FALSE(permanent::IsPermanent(r.error()));
  }
  // The check has to come before the request: the error alone would not show that nothing was
  // fetched.
  EXPECT_EQ(srv_.Requests(), 0);
}

// The entry's contents deliberately contradict its name. Getting them back unchanged shows that a
// hit is neither hashed again nor replaced, and the only other trace it leaves is a fresh
// modification time.
TEST_F(CacheTest, AHitNeedsNoNetworkAndIsNotCheckedAgain) {
  Options opts;
  opts.http = std::make_unique<NoNetwork>();
  auto cache = Make(std::move(opts));
  const std::string sha = Sha256Hex("the published file");
  diskimage::testutil::WriteAll(Entry(sha), "not what the digest says");
  // A time far in the past, so that the update made by the hit cannot be mistaken for the time the
  // file was written a moment ago.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Entry(sha).c_str(), old, 0), 0);
  const time_t before = ::time(nullptr);

  auto r = cache->Ensure(base::Context::Background(), "http://127.0.0.1:1/unreachable", sha);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Entry(sha));
  EXPECT_EQ(diskimage::testutil::ReadAll(*r), "not what the digest says");
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // The modification time stands for the last use, which eviction sorts by. One second of slack is
  // allowed because file timestamps may come from a coarser clock that lags slightly behind
  // time().
  EXPECT_GE(st.st_mtime, before - 1);
}

TEST_F(CacheTest, ARawImageIsMovedIntoPlaceUnchanged) {
  auto cache = Make();
  // Besides plain noise, these are the inputs that could upset format detection: two bytes, fewer
  // than the qcow2 magic; a lone 0x1f, half of the gzip magic; nothing at all; and a megabyte of
  // zeros.
  for (std::string body : {diskimage::testutil::Noise(3 << 20, 4), std::string("ab"), std::string("\x1f"),
                           std::string(), std::string(1 << 20, '\0')}) {
    const std::string sha = Sha256Hex(body);
    auto r = cache->Ensure(base::Context::Background(), Serve("/raw", body), sha);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, Entry(sha));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(diskimage::testutil::ReadAll(*r) == body);
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    // The mask keeps the permission and set-id bits and drops the file type. Entries are readable
    // by other users but writable by the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // Only entries remain.
  for (const std::string& name : Listing(dir_.path())) EXPECT_TRUE(name.ends_with(".raw")) << name;
}

TEST_F(CacheTest, DownloadFailuresLeaveNothing) {
  auto cache = Make();
  const std::string body = diskimage::testutil::Noise(1 << 20, 5);
  srv_.Route("/missing-page", Reply::Body(404, "gone\n"));
  // The body is complete and matches the digest, so the status alone is the reason for the
  // refusal: only the digest being right is not enough.
  srv_.Route("/partial", Reply::Body(206, body));
  const std::string sha = Sha256Hex(body);
  auto r = cache->Ensure(base::Context::Background(), srv_.URL("/missing-page"), sha);
  // An HTTP error is not permanent, so a caller may try the same URL again.
  ExpectRefused(r, fmt::format("download {}: HTTP 404", srv_.URL("/missing-page")), false);
  r = cache->Ensure(base::Context::Background(), srv_.URL("/partial"), sha);
  ExpectRefused(r, fmt::format("download {}: HTTP 206", srv_.URL("/partial")), false);

  // A body cut short of its announced length.
  Reply cut = Reply::Body(200, body);
  // The reply announces 1048576 bytes and stops after 300000.
  cut.cut_after = 300000;
  srv_.Route("/cut", cut);
  r = cache->Ensure(base::Context::Background(), srv_.URL("/cut"), sha);
  ASSERT_FALSE(r);
  // The cut must be reported as such and not as a checksum mismatch, which the short body would
  // also cause. Matching with Is leaves the cache free to wrap the error.
  EXPECT_TRUE(base::Is(r.error(), httpget::ErrBodyCut)) << r.error().Text();
  EXPECT_TRUE(Listing(dir_.path()).empty());

  // Tenants' URLs may not leave http(s), redirects included.
  srv_.Route("/to-file", Reply::Redirect("file:///etc/passwd"));
  // The first URL starts as http and turns into file: only at the redirect, so the scheme has to
  // be checked at each hop and not just on the URL passed in.
  for (std::string url : {srv_.URL("/to-file"), std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x")}) {
    r = cache->Ensure(base::Context::Background(), url, Sha256Hex("root:x:0:0"));
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().Text().find("not supported"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(Listing(dir_.path()).empty());
  }
  // The counterpart to the refusals: a relative redirect that stays on http is followed. It comes
  // last because it leaves an entry behind, which would break the empty-listing checks above.
  srv_.Route("/moved", Reply::Redirect("/raw"));
  Serve("/raw", body);
  r = cache->Ensure(base::Context::Background(), srv_.URL("/moved"), sha);
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_F(CacheTest, AChecksumMismatchLeavesNothingAndTheNextCallDownloadsAgain) {
  auto cache = Make();
  const std::string body = "published bytes";
  const std::string url = Serve("/img", body);
  // A well-formed digest of different bytes, so the call gets past validation and fails only after
  // the whole body has been hashed.
  const std::string want = Sha256Hex("other bytes");
  for (int i = 1; i <= 2; ++i) {
    auto r = cache->Ensure(base::Context::Background(), url, want);
    ExpectRefused(r, fmt::format("checksum mismatch for {}: got {} want {}", url, Sha256Hex(body), want), false);
    // The count rises with every round, so a mismatch is not remembered and each call fetches
    // afresh.
    EXPECT_EQ(srv_.Requests("/img"), i);
  }
}

// Callers are joined by digest and not by URL: the second one names another path that would serve
// the same bytes, yet that path is never requested.
TEST_F(CacheTest, ConcurrentCallersShareOneDownload) {
  Options opts;
  opts.progress_step = 256 << 10;
  auto cache = Make(std::move(opts));
  const std::string body = diskimage::testutil::Noise(2 << 20, 6);
  const std::string sha = Sha256Hex(body);
  Reply paused = Reply::Body(200, body);
  // Holding the reply halfway keeps the download in flight for as long as the second caller needs
  // to join it.
  paused.pause_after = 1 << 20;
  srv_.Route("/first", paused);
  Serve("/second", body);

  // Declared before the futures, which wait for their threads when destroyed; on an early return
  // the callbacks therefore still point at live objects.
  Reports first, second;
  auto a = std::async(std::launch::async, [&] {
    return cache->Ensure(base::Context::Background(), srv_.URL("/first"), sha, first.Fn());
  });
  // Without this wait the second caller might start first and become the one that downloads.
  ASSERT_TRUE(srv_.WaitSent("/first", 1 << 20));
  auto b = std::async(std::launch::async, [&] {
    return cache->Ensure(base::Context::Background(), srv_.URL("/second"), sha, second.Fn());
  });
  while (cache->Waiting(sha) < 2) std::this_thread::yield();
  // Released only once both callers are counted as waiting. Earlier, the download could finish
  // first and the second call would be an ordinary hit, proving nothing about sharing.
  srv_.Resume("/first");
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(*ra, Entry(sha));
  EXPECT_EQ(*rb, Entry(sha));
  EXPECT_EQ(srv_.Requests("/first"), 1);
  EXPECT_EQ(srv_.Requests("/second"), 0);
  // 2 MiB in steps of at least 256 KiB, each counted from the previous report.
  EXPECT_GE(first.Count(), 7u);
  // Eight exact steps of 256 KiB fill 2 MiB. Chunks rarely end exactly on a step and the overshoot
  // adds up: at 260 KiB per report only seven fit.
  EXPECT_LE(first.Count(), 8u);
  // Progress goes to the caller that started the download; one that joins gets the result but no
  // reports.
  EXPECT_EQ(second.Count(), 0u);
}

// The download runs under the context of the caller that started it, so cancelling that context
// ends it for everyone who joined.
TEST_F(CacheTest, CancellingTheFirstCallerFailsBoth) {
  auto cache = Make();
  const std::string body = diskimage::testutil::Noise(2 << 20, 7);
  const std::string sha = Sha256Hex(body);
  Reply paused = Reply::Body(200, body);
  paused.pause_after = 1 << 20;
  srv_.Route("/img", paused);

  // Declared before the future whose lambda captures it by reference.
  auto ctx = base::Context::Background().WithCancel();
  auto a = std::async(std::launch::async, [&] { return cache->Ensure(ctx, srv_.URL("/img"), sha); });
  ASSERT_TRUE(srv_.WaitSent("/img", 1 << 20));
  auto b = std::async(std::launch::async, [&] {
    return cache->Ensure(base::Context::Background(), srv_.URL("/img"), sha);
  });
  while (cache->Waiting(sha) < 2) std::this_thread::yield();
  // Both callers must be waiting by now, otherwise the second would start a download of its own
  // and succeed.
  ctx.Cancel();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().Text(), "context canceled");
  auto rb = b.get();  // the flight's own end: its download was cancelled
  ASSERT_FALSE(rb);
  // This caller's own context is still live, so the cancellation can only have come from the
  // shared download. It may arrive wrapped, hence Is and not the exact text.
  EXPECT_TRUE(base::Is(rb.error(), base::ErrCanceled)) << rb.error().Text();
  EXPECT_TRUE(Listing(dir_.path()).empty());

  // Nothing is remembered: the next call downloads again.
  srv_.Resume("/img");
  auto rc = cache->Ensure(base::Context::Background(), srv_.URL("/img"), sha);
  ASSERT_TRUE(rc) << rc.error().Text();
  // One request for the cancelled download and one for this call.
  EXPECT_EQ(srv_.Requests("/img"), 2);
}

// The reverse of the previous test: a joiner waits under its own context, and giving up removes
// only that waiter.
TEST_F(CacheTest, CancellingAJoinerLeavesTheFlightAlone) {
  auto cache = Make();
  const std::string body = diskimage::testutil::Noise(2 << 20, 8);
  const std::string sha = Sha256Hex(body);
  Reply paused = Reply::Body(200, body);
  paused.pause_after = 1 << 20;
  srv_.Route("/img", paused);

  auto a = std::async(std::launch::async, [&] {
    return cache->Ensure(base::Context::Background(), srv_.URL("/img"), sha);
  });
  // Makes sure the call without a cancellable context is the one that owns the download.
  ASSERT_TRUE(srv_.WaitSent("/img", 1 << 20));
  auto ctx = base::Context::Background().WithCancel();
  auto b = std::async(std::launch::async, [&] { return cache->Ensure(ctx, srv_.URL("/img"), sha); });
  while (cache->Waiting(sha) < 2) std::this_thread::yield();
  ctx.Cancel();
  auto rb = b.get();  // at once, while the download is still held
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Text(), "context canceled");
  // The departed joiner must be uncounted by the time its call returns, leaving just the owner.
  EXPECT_EQ(cache->Waiting(sha), 1u);
  srv_.Resume("/img");
  auto ra = a.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  // The whole body arrives after the joiner has gone, so its cancellation did not reach the
  // transfer.
  EXPECT_TRUE(diskimage::testutil::ReadAll(*ra) == body);
}

TEST_F(CacheTest, ProgressEveryThirtyTwoMebibytes) {
  auto cache = Make();
  const std::string small = diskimage::testutil::Noise(10 << 20, 10);
  Reports none;
  ASSERT_TRUE(cache->Ensure(base::Context::Background(), Serve("/small", small), Sha256Hex(small), none.Fn()));
  // 10 MiB never reaches the first 32 MiB mark, and finishing does not trigger a report of its
  // own.
  EXPECT_EQ(none.Count(), 0u);

  const std::string big = diskimage::testutil::Noise(100 << 20, 11);
  const std::string sha = Sha256Hex(big);
  Reply unannounced = Reply::Body(200, big);
  // Without a Content-Length the total is unknown, which the callback sees as -1.
  unannounced.content_length = false;
  srv_.Route("/unannounced", unannounced);
  struct Case {
    std::string path;
    int64_t total;
  } cases[] = {{"/big", int64_t(big.size())}, {"/unannounced", -1}};
  Serve("/big", big);
  // Both paths serve the same bytes and so share one entry. It is removed before each round,
  // because a hit would neither download nor report.
  for (const Case& c : cases) {
    ::unlink(Entry(sha).c_str());
    Reports reports;
    auto r = cache->Ensure(base::Context::Background(), srv_.URL(c.path), sha, reports.Fn());
    ASSERT_TRUE(r) << r.error().Text();
    // Reports fall due at 32, 64 and 96 MiB. The last 4 MiB of the 100 pass without one.
    ASSERT_EQ(reports.calls.size(), 3u) << c.path;
    for (size_t i = 0; i < 3; ++i) {
      const int64_t mark = int64_t(i + 1) * (32 << 20);
      EXPECT_GE(reports.calls[i].first, mark) << c.path;
      // Each report may be late by the chunk that crossed the mark, with the lateness of earlier
      // reports added. For the third the bound is 96 + 4 = 100 MiB, the size of the body.
      EXPECT_LT(reports.calls[i].first, mark + (4 << 20)) << c.path;
      EXPECT_EQ(reports.calls[i].second, c.total) << c.path;
    }
  }
}

TEST_F(CacheTest, GzipHoldsARawImage) {
  auto cache = Make();
  // Ends in zero blocks, which become a hole that still counts in the length.
  std::string image = diskimage::testutil::Noise(1 << 20, 12) + std::string(3 << 20, '\0') +
                      diskimage::testutil::Text(5000) + std::string(2 << 20, '\0');
  const std::string gz = testutil::Gzip(image);
  auto r = cache->Ensure(base::Context::Background(), Serve("/img.gz", gz), Sha256Hex(gz));
  ASSERT_TRUE(r) << r.error().Text();
  // The entry is named after the compressed bytes, which are what the publisher's digest covers,
  // though it holds the decompressed image.
  EXPECT_EQ(*r, Entry(Sha256Hex(gz)));
  EXPECT_TRUE(diskimage::testutil::ReadAll(*r) == image);
  // The image is over 6 MiB long, yet only the noise and the text may take up space: 1 MiB, plus
  // 5000 bytes rounded up to two 4096-byte blocks, plus 64 KiB of slack. Writing out either run of
  // zeros would exceed this.
  EXPECT_LE(diskimage::testutil::AllocatedBytes(*r), (1 << 20) + 8192 + 65536);

  // Several members are read to the end.
  const std::string multi = testutil::Gzip(image.substr(0, 1500000)) + testutil::Gzip(image.substr(1500000));
  r = cache->Ensure(base::Context::Background(), Serve("/multi.gz", multi), Sha256Hex(multi));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(diskimage::testutil::ReadAll(*r) == image);

  // A gzip inside gzip is a raw image of the inner compressed bytes.
  const std::string inner = testutil::Gzip("inner content");
  const std::string outer = testutil::Gzip(inner);
  r = cache->Ensure(base::Context::Background(), Serve("/gzgz", outer), Sha256Hex(outer));
  ASSERT_TRUE(r) << r.error().Text();
  // Only one layer is removed. Decompressing again would give the text and lose the image that was
  // published.
  EXPECT_EQ(diskimage::testutil::ReadAll(*r), inner);

  // An empty image and one shorter than four bytes.
  for (std::string content : {std::string(), std::string("ab")}) {
    // Detection looks at up to four decompressed bytes and has to accept fewer: none for the first
    // content, two for the second.
    const std::string z = testutil::Gzip(content);
    r = cache->Ensure(base::Context::Background(), Serve("/tiny.gz", z), Sha256Hex(z));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(diskimage::testutil::ReadAll(*r), content);
  }
}

// Refusals come in two kinds. A wrapped qcow2 or a bad header is permanent; trouble later in the
// compressed data is not.
TEST_F(CacheTest, GzipRefusals) {
  auto cache = Make();
  // All cases share this URL, and the route is replaced before each call.
  const std::string url = srv_.URL("/bad.gz");
  // A qcow2 image under gzip.
  std::string qcow = std::string("QFI\xfb", 4) + std::string(1000, '\0');
  // Nothing after the magic forms a usable qcow2 header, so the expected message can only come
  // from looking at the first bytes and not from parsing an image.
  std::string gz = testutil::Gzip(qcow);
  srv_.Route("/bad.gz", Reply::Body(200, gz));
  ExpectRefused(cache->Ensure(base::Context::Background(), url, Sha256Hex(gz)),
                fmt::format("imagecache: {} decompresses to a qcow2 image; gzip must wrap a RAW image — "
                            "publish the qcow2 ungzipped (tarno decodes it) or gzip the raw",
                            url),
                true);
  // A gzip header that is not one.
  for (std::string bad : {std::string("\x1f\x8b", 2), std::string("\x1f\x8b\x09\x00garbage here", 16)}) {
    // The first body is the bare magic, recognised as gzip but ending before the header does. The
    // second names compression method 9, while gzip uses 8. The explicit lengths keep the zero
    // byte in the string.
    srv_.Route("/bad.gz", Reply::Body(200, bad));
    auto r = cache->Ensure(base::Context::Background(), url, Sha256Hex(bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("imagecache: gzip header: ")) << r.error().Text();
    EXPECT_TRUE(permanent::IsPermanent(r.error()));
    EXPECT_TRUE(Listing(dir_.path()).empty());
  }
  // Damaged data after a good header, and a stream cut short.
  std::string damaged = testutil::Gzip(diskimage::testutil::Noise(300000, 13));
  // Inverts 100 bytes far behind the header. Even if the altered bytes still decode, the checksum
  // at the end of the member no longer fits.
  for (size_t i = 5000; i < 5100; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  // The file ends inside a member, which must not pass for the end of the image.
  std::string cut = testutil::Gzip(diskimage::testutil::Noise(300000, 14)).substr(0, 100000);
  for (const std::string& bad : {damaged, cut}) {
    srv_.Route("/bad.gz", Reply::Body(200, bad));
    auto r = cache->Ensure(base::Context::Background(), url, Sha256Hex(bad));
    ASSERT_FALSE(r);
    // The first bytes of both streams still decode, so the failure comes while the target is being
    // written, and the empty listing below shows that the partial file was removed.
    EXPECT_TRUE(r.error().Text().starts_with("imagecache: decompress: ")) << r.error().Text();
    EXPECT_FALSE(permanent::IsPermanent(r.error()));
    EXPECT_TRUE(Listing(dir_.path()).empty());
  }
}

TEST_F(CacheTest, Qcow2Images) {
  // The images are made by qemu-img itself; without it there is nothing to test against, so the
  // test is skipped.
  if (std::string why = diskimage::testutil::QemuMissing(); !why.empty()) GTEST_SKIP() << why;
  auto cache = Make();
  TempDir work;
  const std::string raw = work.Join("content.raw");
  std::string content = diskimage::testutil::Noise(1 << 20, 15) + std::string(2 << 20, '\0') +
                        diskimage::testutil::Text(1 << 20);
  diskimage::testutil::WriteAll(raw, content);
  const std::string qcow = work.Join("img.qcow2");
  // With -c the clusters are stored compressed, so the decoder has to inflate them as well as
  // locate them.
  ASSERT_OK(diskimage::testutil::QemuImg({"convert", "-c", "-O", "qcow2", raw, qcow}));
  // Growing the image adds 4 MiB of virtual size with no data behind it. The decoded file has to
  // be that long all the same.
  ASSERT_OK(diskimage::testutil::QemuImg({"resize", "-q", qcow, "8M"}));
  const std::string file = diskimage::testutil::ReadAll(qcow);
  auto r = cache->Ensure(base::Context::Background(), Serve("/img.qcow2", file), Sha256Hex(file));
  ASSERT_TRUE(r) << r.error().Text();
  const std::string got = diskimage::testutil::ReadAll(*r);
  ASSERT_EQ(got.size(), 8u << 20);  // the virtual size
  EXPECT_TRUE(got.substr(0, content.size()) == content);
  EXPECT_TRUE(diskimage::AllZero(std::string_view(got).substr(content.size())));
  // Noise and text take 1 MiB each. The zeros between them and the added tail must stay holes.
  EXPECT_LE(diskimage::testutil::AllocatedBytes(*r), (2u << 20) + 65536);
  EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{Sha256Hex(file) + ".raw"});
  ::unlink(r->c_str());

  // Refusals: a backing file, formats and features the reader cannot read, lying structures.
  ASSERT_OK(diskimage::testutil::QemuImg({"create", "-q", "-f", "qcow2", work.Join("base.qcow2"), "1M"}));
  // The base is created first because this overlay is given no size of its own and takes it from
  // the base.
  ASSERT_OK(diskimage::testutil::QemuImg({"create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F",
                                            "qcow2", work.Join("over.qcow2")}));
  ASSERT_OK(diskimage::testutil::QemuImg({"convert", "-O", "vmdk", raw, work.Join("img.vmdk")}));
  ASSERT_OK(diskimage::testutil::QemuImg(
      {"create", "-q", "-f", "qcow2", "-o", "compression_type=zstd", work.Join("zstd.qcow2"), "1M"}));
  std::string lying = file;
  lying[40] = 0x7f;  // the L1 table's offset now lies far beyond the file
  // The first L1 entry points to a cluster past the end of the file.
  std::string bad_l2 = file;
  {
    // The qcow2 header stores this offset as eight big-endian bytes starting at byte 40.
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + 40);
    uint64_t l1_offset = 0;
    for (int i = 0; i < 8; ++i) l1_offset = l1_offset << 8 | p[i];
    // Rounds the file size up to a 64 KiB cluster and adds one more. A file of 200000 bytes gives
    // 262144 + 65536 = 327680: aligned like a proper entry, so only its range is at fault.
    const uint64_t past = (file.size() + 65535) / 65536 * 65536 + 65536;
    // Written back big-endian, with the shift going from 56 down to 0.
    for (int i = 0; i < 8; ++i) bad_l2[l1_offset + i] = static_cast<char>(past >> (56 - 8 * i));
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // "{}" stands for the URL
    // Set where the message continues with details of the damaged structure that the test does not
    // pin down.
    bool prefix = false;
  } cases[] = {
      {"backing", diskimage::testutil::ReadAll(work.Join("over.qcow2")),
       "imagecache: {} declares a backing file; tarno boots only self-contained images — flatten it "
       "(qemu-img convert) and publish the result"},
      {"vmdk", diskimage::testutil::ReadAll(work.Join("img.vmdk")),
       "imagecache: {} is a vmdk image tarno cannot read: only qcow2 and raw images can be read"},
      {"zstd", diskimage::testutil::ReadAll(work.Join("zstd.qcow2")),
       "imagecache: {} is a qcow2 image tarno cannot read: zstd compression is not supported"},
      {"lying header", lying, "imagecache: {}: qcow2 L1 table at", true},
      {"lying table", bad_l2, "imagecache: decode {}: L2 table at", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string url = Serve(fmt::format("/case{}.img", ++n), c.bytes);
    auto res = cache->Ensure(base::Context::Background(), url, Sha256Hex(c.bytes));
    ASSERT_FALSE(res) << c.name;
    // The pattern comes from the table at run time, so fmt cannot check it while compiling and has
    // to be told so.
    const std::string want = fmt::format(fmt::runtime(c.text), url);
    if (c.prefix) {
      EXPECT_TRUE(res.error().Text().starts_with(want)) << c.name << ": " << res.error().Text();
    } else {
      EXPECT_EQ(res.error().Text(), want);
    }
    // Each of these is a property of the published file, so fetching it again cannot help. The
    // damaged L2 table shows up only during decoding, after the target exists, which makes the
    // listing check below matter most there.
    EXPECT_TRUE(permanent::IsPermanent(res.error())) << c.name;
    EXPECT_TRUE(Listing(dir_.path()).empty()) << c.name;
  }
}

TEST_F(CacheTest, EvictsTheLeastRecentlyUsedBeyondTheBudget) {
  const int64_t gib = int64_t{1} << 30;
  auto make_entry = [&](const std::string& sha, int64_t size, time_t mtime) {
    const std::string path = Entry(sha);
    diskimage::testutil::WriteAll(path, "");
    // Gives the entry a length of several GiB without using the disk space, so the budget can be
    // tested at its real unit.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse: the length counts, not the blocks
    const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  const std::string older = Sha256Hex("older"), newer = Sha256Hex("newer"), big = Sha256Hex("big");

  // Without a budget nothing goes.
  make_entry(older, 6 * gib, 1000);
  make_entry(newer, 6 * gib, 2000);
  {
    auto cache = Make();
    ASSERT_TRUE(cache->Ensure(base::Context::Background(), "http://127.0.0.1:1/", newer));
    // 12 GiB in total, and both entries stay.
    EXPECT_EQ(Listing(dir_.path()).size(), 2u);
  }
  Options opts;
  // The two entries together exceed this by 2 GiB, while either one alone fits.
  opts.max_bytes = 10 * gib;
  opts.http = std::make_unique<NoNetwork>();
  auto cache = Make(std::move(opts));
  // Temporaries never count.
  diskimage::testutil::WriteAll(dir_.Join("download-abc"), "");
  // At 20 GiB this file alone would break the budget. If it were counted, no eviction of entries
  // could ever bring the total down.
  ASSERT_EQ(::truncate(dir_.Join("download-abc").c_str(), 20 * gib), 0);
  // The older one goes when the newer one is used.
  ::utimensat(AT_FDCWD, Entry(older).c_str(), std::array<timespec, 2>{{{1000, 0}, {1000, 0}}}.data(), 0);
  // The hit renews the time of the newer entry, leaving the other, last used at 1000 seconds, as
  // the one to go. That frees 6 of 12 GiB and the remaining 6 fit in 10.
  ASSERT_TRUE(cache->Ensure(base::Context::Background(), "http://127.0.0.1:1/", newer));
  // Listing sorts by name, so the order here requires the digest to sort before "download-abc".
  // One starting with e or f would not; keep this in mind when changing the strings that are
  // hashed.
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{newer + ".raw", "download-abc"}));
  bool logged = false;
  for (const std::string& line : log_.Lines()) {
    logged |= line.find("imagecache: evicted") != std::string::npos &&
              line.find("path=" + Entry(older)) != std::string::npos &&
              line.find(fmt::format("size={}", 6 * gib)) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // An entry larger than the whole budget stays when it is the one returned.
  ::unlink(Entry(newer).c_str());
  make_entry(big, 12 * gib, 3000);
  // 12 GiB can never fit in 10, but the caller is about to use the path it gets back, so that
  // entry is exempt.
  ASSERT_TRUE(cache->Ensure(base::Context::Background(), "http://127.0.0.1:1/", big));
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{big + ".raw", "download-abc"}));
}

TEST_F(CacheTest, SweepRemovesAbandonedTemporaries) {
  const std::string sha = Sha256Hex("kept");
  // Two kinds of name are temporary: those starting with "download-", even with nothing after it,
  // and those with ".raw.converting-" after a digest. A finished entry and an unrelated file must
  // both survive.
  for (const std::string& name : std::vector<std::string>{"download-123", "download-", sha + ".raw.converting-9x", sha + ".raw", "notes"}) {
    diskimage::testutil::WriteAll(dir_.Join(name), "x");
  }
  auto cache = Make();
  cache->SweepTemps();
  EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{sha + ".raw", "notes"}));
  std::vector<std::string> swept;
  for (const std::string& line : log_.Lines()) {
    if (line.find("imagecache: swept abandoned temp") != std::string::npos) swept.push_back(line);
  }
  // One log line for each file removed and none for those kept.
  ASSERT_EQ(swept.size(), 3u);
  for (const std::string& name : std::vector<std::string>{"download-123", "download-", sha + ".raw.converting-9x"}) {
    bool found = false;
    // The path has to end the line. A plain search for "download-" would also be satisfied by the
    // line for "download-123".
    for (const std::string& line : swept) found |= line.ends_with("path=" + dir_.Join(name));
    EXPECT_TRUE(found) << name;
  }
}

// The limit is 2^20 GB, giving 2^50 bytes, and is itself allowed. Anything above it or below zero
// turns eviction off with a warning; zero turns it off silently.
TEST(BudgetFromGB, RangeAndWarning) {
  struct Case {
    int64_t gb;
    int64_t want;
    bool warned;
  } cases[] = {{0, 0, false}, {20, 20LL << 30, false}, {1 << 20, int64_t{1} << 50, false},
               {-1, 0, true}, {(1 << 20) + 1, 0, true}, {INT64_MAX, 0, true}};
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(BudgetFromGB(c.gb, log.logger()), c.want) << c.gb;
    auto lines = log.Lines();
    // An ASSERT, because the code below reads the first line and must not do so when there is
    // none.
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u) << c.gb;
    if (c.warned) {
      EXPECT_NE(lines[0].find("WARN image-cache-max-gb out of range [0, 2^20]; disabling eviction value=" +
                              std::to_string(c.gb)),
                std::string::npos)
          << lines[0];
    }
  }
}

// A full disk (here the file-size limit) in the middle of a download or a conversion leaves
// neither temporary nor entry. Runs in a child process of its own, since the limit is the
// process's.
TEST(CacheDeathTest, AFullDiskLeavesNothing) {
  // In this style the child runs the test binary anew instead of carrying on from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    // By default this signal kills a process that writes past the limit. Ignored, it lets the
    // write fail with EFBIG, which the cache can report.
    std::signal(SIGXFSZ, SIG_IGN);
    TempDir dir;
    TestServer srv;
    const std::string big = diskimage::testutil::Noise(3 << 20, 16);
    // Noise barely compresses and the run of letters almost vanishes, so the download is a little
    // over 1 MiB and fits under the limit, while the 4 MiB image does not. Letters are used
    // because zeros would become a hole and not be written.
    const std::string gz = testutil::Gzip(diskimage::testutil::Noise(1 << 20, 17) + std::string(3 << 20, 'a'));
    srv.Route("/raw", Reply::Body(200, big));
    srv.Route("/gz", Reply::Body(200, gz));
    // 2 MiB, below the 3 MiB raw body, so that one already fails while downloading.
    const rlimit lim{2 << 20, 2 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Cache cache(dir.path());
    auto raw = cache.Ensure(base::Context::Background(), srv.URL("/raw"), Sha256Hex(big));
    auto conv = cache.Ensure(base::Context::Background(), srv.URL("/gz"), Sha256Hex(gz));
    // The raw case must carry the system's text for EFBIG. The other must carry the conversion's
    // prefix, which shows that its download went through.
    const bool ok = !raw && raw.error().Text().find("File too large") != std::string::npos && !conv &&
                    conv.error().Text().starts_with("imagecache: decompress: ") &&
                    Listing(dir.path()).empty();
    if (!ok) {
      std::fprintf(stderr, "raw: %s\nconv: %s\n", raw ? "ok" : raw.error().c_str(),
                   conv ? "ok" : conv.error().c_str());
    }
    // Ends the child at once with the status the parent checks, without running destructors or
    // exit handlers.
    std::_Exit(ok ? 0 : 1);
    };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarno::agent::imagecache
