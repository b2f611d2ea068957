/*
 * Exercises the temporaries and the streamed download with real files and an HTTP test server.
 * Each test has its own directory, named by process id and test name, so parallel runs do not
 * meet. Counting its entries shows which temporaries were removed, and failed downloads are judged
 * by how their error text begins.
 */
#include "internal/agent/fetchfile/fetchfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::agent::fetchfile {
namespace {

namespace fs = std::filesystem;
using httpget::testutil::Reply;
using httpget::testutil::TestServer;

class FetchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarno-fetchfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that died may have left a directory behind under a reused process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  int Entries() const { return static_cast<int>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

// The inner scope ends the life of both temporaries: the first file is deleted, the second
// survives through Keep, and one entry is left for RemoveTemps.
TEST_F(FetchFileTest, TemporariesAreExclusivePrivateAndGoneUnlessKept) {
  {
    auto a = CreateTemp(dir_.string(), ".x-");
    ASSERT_TRUE(a) << a.error().Text();
    auto b = CreateTemp(dir_.string(), ".x-");
    ASSERT_TRUE(b);
    EXPECT_NE(a->Path(), b->Path());
    EXPECT_EQ(fs::path(a->Path()).parent_path(), dir_);
    EXPECT_TRUE(fs::path(a->Path()).filename().string().starts_with(".x-"));
    struct stat sb {};
    ASSERT_EQ(::stat(a->Path().c_str(), &sb), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so nothing but
    // 0600 passes.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    b->Keep();
  }
  EXPECT_EQ(Entries(), 1);  // the kept one
  RemoveTemps(dir_.string(), ".x-");
  EXPECT_EQ(Entries(), 0);
  // A directory that does not exist: the open's own text.
  auto missing = CreateTemp((dir_ / "nope").string(), ".x-");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);
}

TEST_F(FetchFileTest, DownloadHashesTheBodyAndNamesEachFailure) {
  TestServer srv;
  // Larger than Sha256File's 65536-byte buffer, so hashing the file back takes at least five reads
  // with data.
  const std::string body(300000, 'b');
  srv.Route("/ok", Reply::Body(200, body));
  srv.Route("/gone", Reply::Body(404, "no"));
  Reply cut = Reply::Body(200, body);
  cut.cut_after = 1000;
  srv.Route("/cut", cut);
  Client client = DefaultClient(std::chrono::seconds(30));
  auto ctx = base::Context::Background();

  auto t = CreateTemp(dir_.string(), ".d-");
  ASSERT_TRUE(t);
  auto sum = Download(ctx, client, srv.URL("/ok"), t->Fd());
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum, base::Sha256Hex(body));
  EXPECT_EQ(base::ReadFile(t->Path()).value_or(""), body);
  EXPECT_EQ(Sha256File(t->Path()).value_or(""), *sum);

  struct Case {
    std::string url, want;
  };
  // The cut and file cases fix only the prefix, since the cause comes from the HTTP layer. The
  // last one has no "download" prefix because Download passes ErrInvalidURL through unchanged.
  for (const Case& c : std::vector<Case>{
           {srv.URL("/gone"), "download " + srv.URL("/gone") + ": HTTP 404"},
           {srv.URL("/cut"), "download " + srv.URL("/cut") + ": "},
           {"file:///etc/passwd", "download file:///etc/passwd: "},
           {"http://[::1", "invalid request URL"},
       }) {
    auto t2 = CreateTemp(dir_.string(), ".d-");
    ASSERT_TRUE(t2);
    auto got = Download(ctx, client, c.url, t2->Fd());
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
  EXPECT_FALSE(Sha256File((dir_ / "none").string()));
}

}  // namespace
}  // namespace tarno::agent::fetchfile
