// The seed disk's Build against the same image made by `xorriso -as mkisofs`.
//
//   seed_bench --dir DIR --xorriso PATH [--iterations N]
//
// Each iteration makes one seed image both ways from the same Params (the MIME boundary is
// fixed, so both carry the same bytes):
//   - Build: the documents, the image in memory, one file written and renamed into place;
//   - xorriso: the same documents written to a staging directory, `xorriso -as mkisofs`
//     run on it through the agent's command runner, the result extended to 1 MiB and
//     renamed into place, the staging directory removed.
// The xorriso process alone is timed too. Before timing, both images are read back with
// libarchive and must hold the same three files. Prints p50, p90, p99 and max in
// milliseconds, and whether Build's p50 is at most xorriso's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/exec/exec.h"
#include "internal/agent/seed/documents.h"
#include "internal/agent/seed/seed.h"
#include "internal/agent/seed/seed_testutil.h"
#include "internal/base/file.h"

namespace tarno::bench {
namespace {

namespace fs = std::filesystem;
namespace seed = agent::seed;
using Clock = std::chrono::steady_clock;

std::string FixedHex(size_t n) { return std::string(2 * n, 'c'); }

// A VM with a tenant cloud-config, user-CA keys, a certified host key and two cards: every
// section of the agent's document.
seed::Params BenchParams() {
  seed::Params p;
  p.Hostname = "bench-vm";
  p.InstanceID = "0123456789abcdef0123456789abcdef";
  p.UserData = "#cloud-config\npackages: [git, curl]\nruncmd:\n  - echo hello\n";
  p.SSHUserCAAuthorizedKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstCAKeyOfTheTenantXXXXXXXXXXXXXXXXX ca-one\n";
  p.SSHHostKeyPEM =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACBxXgHc1Xo7cZ6G2kJ9Yc1j8E2vQnRkq5xgGmZk0vA8tQAAAJgAAAAAAAAA\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIHFeAdzVejtxnobaQn1hzWPwTa9CdGSrnGAaZmTS8Dy1AA\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  p.SSHHostCert =
      "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29t host\n";
  p.MAC = "52:54:00:12:34:56";
  p.NetworkMAC = "52:54:00:ab:cd:ef";
  return p;
}

// The image made the way a staging directory and xorriso would make it. `tool_ms` receives
// the time of the xorriso process alone.
base::Status ViaXorriso(const std::string& xorriso, const std::string& dir,
                        const seed::Params& p, const std::string& out, double& tool_ms) {
  auto docs = seed::ComposeDocuments(p, FixedHex);
  if (!docs) return base::Fail(docs.error());
  std::string stage = dir + "/stage-XXXXXX";
  if (::mkdtemp(stage.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp", errno));
  const std::pair<const char*, const std::string*> files[] = {
      {"user-data", &docs->user_data},
      {"meta-data", &docs->meta_data},
      {"network-config", &docs->network_config},
  };
  for (const auto& [name, content] : files) {
    if (auto st = base::WriteFileAtomic(stage + "/" + name, *content, 0600); !st) return st;
  }
  const std::string partial = out + ".partial";
  static const agent::exec::Runner run = agent::exec::HostRunner();
  auto t0 = Clock::now();
  agent::exec::Output res =
      run(base::Context::Background(), xorriso,
          {"-as", "mkisofs", "-quiet", "-output", partial, "-volid", "cidata", "-rock",
           "-iso-level", "1", "-no-pad", stage});
  tool_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fs::remove_all(stage);
  if (!res.status) return base::Failw(res.status.error(), "xorriso: {}", res.text);
  if (::truncate(partial.c_str(), seed::kImageSize) != 0 ||
      ::rename(partial.c_str(), out.c_str()) != 0) {
    return base::Fail(base::ErrnoError("pad and rename", errno));
  }
  return {};
}

struct Figures {
  std::vector<double> ms;
  double At(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// Path and content of each file, sorted: what both images must agree on.
std::vector<std::pair<std::string, std::string>> Files(const std::string& image) {
  auto entries = seed::testutil::ReadISO(image, true);
  std::vector<std::pair<std::string, std::string>> out;
  if (!entries) {
    std::fprintf(stderr, "read %s: %s\n", image.c_str(), entries.error().c_str());
    return out;
  }
  for (auto& e : *entries) out.emplace_back(e.path, e.content);
  std::sort(out.begin(), out.end());
  return out;
}

int Main(int argc, char** argv) {
  std::string dir, xorriso;
  int iterations = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--xorriso") xorriso = v;
    else if (k == "--iterations") iterations = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 1;
    }
  }
  if (dir.empty() || xorriso.empty() || iterations < 1) {
    std::fprintf(stderr, "usage: %s --dir DIR --xorriso PATH [--iterations N]\n", argv[0]);
    return 1;
  }
  const seed::Params p = BenchParams();
  const std::string ours = dir + "/ours.iso", theirs = dir + "/theirs.iso";

  double tool = 0;
  if (auto st = seed::Build(ours, p, FixedHex); !st) {
    std::fprintf(stderr, "build: %s\n", st.error().c_str());
    return 1;
  }
  if (auto st = ViaXorriso(xorriso, dir, p, theirs, tool); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  const auto ours_files = Files(ours), theirs_files = Files(theirs);
  if (ours_files.size() != 3 || ours_files != theirs_files) {
    std::fprintf(stderr, "the two images do not hold the same files\n");
    return 1;
  }

  Figures build, via_xorriso, alone;
  for (int i = 0; i < iterations; i++) {
    auto t0 = Clock::now();
    if (auto st = seed::Build(ours, p, FixedHex); !st) {
      std::fprintf(stderr, "build: %s\n", st.error().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    if (auto st = ViaXorriso(xorriso, dir, p, theirs, tool); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    auto t2 = Clock::now();
    build.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    via_xorriso.ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    alone.ms.push_back(tool);
  }
  std::printf("iterations: %d  user-data: %zu bytes  image: %zu bytes\n", iterations,
              ours_files.back().second.size(), static_cast<size_t>(fs::file_size(ours)));
  for (auto& [name, f] : {std::pair<const char*, Figures*>{"seed Build", &build},
                          {"staging + xorriso -as mkisofs", &via_xorriso},
                          {"  xorriso process alone", &alone}}) {
    std::printf("%-30s p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name,
                f->At(0.5), f->At(0.9), f->At(0.99), f->At(1.0));
  }
  std::printf("target: Build p50 <= xorriso p50: %s (%.1fx faster than the process alone)\n",
              build.At(0.5) <= via_xorriso.At(0.5) ? "met" : "MISSED",
              alone.At(0.5) / build.At(0.5));
  return 0;
}

}  // namespace
}  // namespace tarno::bench

int main(int argc, char** argv) { return tarno::bench::Main(argc, argv); }
