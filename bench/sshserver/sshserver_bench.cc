// The SSH server benchmark's programs, one binary with four modes (bench/sshserver/run.sh
// runs them):
//
//   serve --join HOST:PORT [--gate]
//                            an SSH server on 127.0.0.1 (a thread per connection, as the
//                            gate runs it) whose direct-tcpip channels join HOST:PORT;
//                            logins with any user certificate whose CA signature verifies.
//                            With --gate, the jump gate itself over that server: its
//                            start-up slots, certificate policy, vetting and two copiers,
//                            with look-ups that find every CA and VM and audit discarded
//   sink                     a TCP server that reads an 8-byte length, that many bytes, and
//                            answers one byte
//   handshakes --addr A --clients N --seconds S
//                            N test clients log in and out in a loop; prints handshakes/s
//   throughput --addr A --sink B --mib M
//                            M MiB to the sink over plain TCP, then through one channel of
//                            each cipher; prints MiB/s and the ratio to plain TCP
//
// serve and sink print "listening <addr>" once ready.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/sshgate/gate_testutil.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshserver/client_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/server_testutil.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::sshserver {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sshserver_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Arg(int argc, char** argv, const char* name, const char* def = nullptr) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  if (def == nullptr) Die(std::string("missing ") + name);
  return def;
}

int Serve(const std::string& join) {
  static testutil::TestCA host_ca;
  ServerConfig cfg;
  cfg.host_key = host_ca.HostKey("127.0.0.1", "tarno-gate");
  cfg.authenticate = [](const AuthRequest& req) -> base::Result<Permissions> {
    const sshkey::Certificate* cert = req.key.Cert();
    if (cert == nullptr) return base::Fail("only certificates");
    sshkey::CertCheck check;
    check.now = base::SystemClock().Now();
    if (auto st = sshkey::CheckCertificate(*cert, check); !st) return base::Fail(st.error());
    return Permissions{};
  };
  auto ln = Listener::Listen("127.0.0.1:0");
  if (!ln) Die(ln.error().Text());
  std::printf("listening %s\n", ln->Addr().c_str());
  std::fflush(stdout);
  testutil::JoinHandler handler(join);
  for (;;) {
    auto sock = ln->Accept(base::Context::Background());
    if (!sock) Die(sock.error().Text());
    std::thread([&cfg, &handler, s = std::make_shared<Socket>(std::move(*sock))] {
      auto conn = ServerConn::Handshake(
          base::Context::Background().WithTimeout(std::chrono::seconds(30)), std::move(*s), cfg);
      if (conn) (void)(*conn)->Serve(base::Context::Background(), handler);
    }).detach();
  }
}

int ServeGate(const std::string& join) {
  static testutil::TestCA host_ca;
  sshgate::Deps deps;
  deps.host_key = host_ca.HostKey("127.0.0.1", "tarno-gate");
  deps.user_cas = [](const sshkey::PublicKey&) -> std::optional<std::string> { return "bench"; };
  deps.resolve = [](std::string_view, std::string_view name) -> std::optional<sshgate::VMRef> {
    return sshgate::VMRef{"host", std::string(name)};
  };
  deps.authorize = [](std::string_view, std::string_view) { return true; };
  deps.is_revoked = [](std::string_view, uint64_t) { return false; };
  deps.dial = [join](const base::Context&, std::string_view, std::string_view,
                     uint32_t) -> base::Result<std::unique_ptr<sshgate::Tunnel>> {
    auto s = Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), join);
    if (!s) return base::Fail(s.error());
    return std::make_unique<sshgate::testutil::SocketTunnel>(std::move(*s));
  };
  auto gate = sshgate::Gate::New(std::move(deps));
  if (!gate) Die(gate.error().Text());
  auto ln = Listener::Listen("127.0.0.1:0");
  if (!ln) Die(ln.error().Text());
  std::printf("listening %s\n", ln->Addr().c_str());
  std::fflush(stdout);
  auto st = (*gate)->Serve(*ln);
  Die(st ? "serve ended" : st.error().Text());
}

int Sink() {
  auto ln = Listener::Listen("127.0.0.1:0");
  if (!ln) Die(ln.error().Text());
  std::printf("listening %s\n", ln->Addr().c_str());
  std::fflush(stdout);
  for (;;) {
    auto sock = ln->Accept(base::Context::Background());
    if (!sock) Die(sock.error().Text());
    std::thread([s = std::make_shared<Socket>(std::move(*sock))] {
      std::vector<char> buf(256 * 1024);
      std::string head;
      uint64_t want = 0, got = 0;
      for (;;) {
        auto n = s->Read(buf);
        if (!n || *n == 0) return;
        size_t off = 0;
        if (head.size() < 8) {
          off = std::min<size_t>(8 - head.size(), *n);
          head.append(buf.data(), off);
          if (head.size() < 8) continue;
          for (char c : head) want = (want << 8) | static_cast<unsigned char>(c);
        }
        got += *n - off;
        if (got >= want) {
          (void)s->WriteAll("k");
          return;
        }
      }
    }).detach();
  }
}

int Handshakes(const std::string& addr, int clients, int seconds) {
  testutil::TestCA user_ca;
  const sshkey::Signer key = user_ca.UserCert(testutil::NewKey());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto c = testutil::Client::Login(
            base::Context::Background().WithTimeout(std::chrono::seconds(30)), addr, key);
        if (c) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("clients: %d  seconds: %.1f  handshakes: %llu  failed: %llu\n", clients, elapsed,
              static_cast<unsigned long long>(done.load()),
              static_cast<unsigned long long>(failed.load()));
  std::printf("handshakes/s: %.0f\n", static_cast<double>(done.load()) / elapsed);
  return failed == 0 ? 0 : 1;
}

// Sends `bytes` after their length and waits for the sink's answer; seconds taken.
template <typename Write, typename Read>
double Push(uint64_t bytes, Write write, Read read) {
  std::string head(8, '\0');
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(bytes >> (56 - 8 * i));
  const std::string block(256 * 1024, 'z');
  const auto start = Clock::now();
  if (!write(head)) Die("write");
  for (uint64_t sent = 0; sent < bytes; sent += block.size()) {
    if (!write(std::string_view(block).substr(0, std::min<uint64_t>(block.size(), bytes - sent)))) {
      Die("write");
    }
  }
  if (!read()) Die("no answer from the sink");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Throughput(const std::string& addr, const std::string& sink, int mib) {
  const uint64_t bytes = uint64_t(mib) << 20;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
  auto plain = Dial(ctx, sink);
  if (!plain) Die(plain.error().Text());
  const double t_plain = Push(
      bytes, [&](std::string_view d) { return plain->WriteAll(d).has_value(); },
      [&] {
        char c;
        auto n = plain->Read(std::span<char>(&c, 1));
        return n && *n == 1;
      });
  const double plain_rate = mib / t_plain;
  std::printf("plain TCP to the sink:  %.0f MiB/s\n", plain_rate);

  testutil::TestCA user_ca;
  const sshkey::Signer key = user_ca.UserCert(testutil::NewKey());
  for (std::string_view cipher : {kChaChaPoly, kAesGcm}) {
    testutil::ClientOptions o;
    o.ciphers = {std::string(cipher)};
    auto c = testutil::Client::Login(ctx, addr, key, o);
    if (!c) Die(c.error().Text());
    auto ch = (*c)->OpenDirectTCPIP("sink", 22);
    if (!ch) Die(ch.error().Text());
    const double t = Push(
        bytes, [&](std::string_view d) { return (*ch)->Write(d).has_value(); },
        [&] {
          char b;
          auto n = (*ch)->Read(std::span<char>(&b, 1));
          return n && *n == 1;
        });
    std::printf("one channel, %-30s %.0f MiB/s  (%.0f%% of plain TCP)\n",
                std::string(cipher).append(":").c_str(), mib / t, 100.0 * (mib / t) / plain_rate);
    (*ch)->Close();
  }
  return 0;
}

}  // namespace
}  // namespace tarno::server::sshserver

int main(int argc, char** argv) {
  using namespace tarno::server::sshserver;
  if (argc < 2) Die("usage: sshserver_bench serve|sink|handshakes|throughput ...");
  const std::string mode = argv[1];
  if (mode == "serve") {
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--gate") == 0) return ServeGate(Arg(argc, argv, "--join"));
    }
    return Serve(Arg(argc, argv, "--join"));
  }
  if (mode == "sink") return Sink();
  if (mode == "handshakes") {
    return Handshakes(Arg(argc, argv, "--addr"), std::stoi(Arg(argc, argv, "--clients", "64")),
                      std::stoi(Arg(argc, argv, "--seconds", "10")));
  }
  if (mode == "throughput") {
    return Throughput(Arg(argc, argv, "--addr"), Arg(argc, argv, "--sink"),
                      std::stoi(Arg(argc, argv, "--mib", "1024")));
  }
  Die("unknown mode " + mode);
}
