// tarno-mcptestserver: the MCP library serving its sample tools (echo, count, fail, wait)
// at "/mcp" on a loopback listener, for interop tests with real MCP clients.
//
//   tarno-mcptestserver [--listen 127.0.0.1:0]
//
// Prints "mcptestserver listening addr=IP:PORT" on standard error once it accepts
// connections, serves a new server per request (as the control plane does) and exits 0 on
// SIGINT or SIGTERM after draining; 1 for bad flags, 2 when it cannot listen.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/mcp/http.h"
#include "internal/mcp/sample_testutil.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/server.h"

namespace tarno::tools::mcptestserver {
namespace {

namespace http = server::httpserver;

int Main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else {
      std::fprintf(stderr, "Usage: tarno-mcptestserver [--listen HOST:PORT]\n");
      return 1;
    }
  }

  auto signals = base::SignalDispatcher::Start();
  if (!signals) {
    base::LogError("start signal thread", {{"error", signals.error()}});
    return 2;
  }
  base::Context stop = base::Context::Background().WithCancel();
  auto on_int = (*signals)->Subscribe(SIGINT, [&](int) { stop.Cancel(); });
  auto on_term = (*signals)->Subscribe(SIGTERM, [&](int) { stop.Cancel(); });

  auto schemas = std::make_shared<mcp::SchemaCache>();
  http::Router router;
  auto mounted = router.Handle("/mcp", mcp::StreamableHandler([schemas](const http::Request&) {
                                 auto s = std::make_shared<mcp::Server>(
                                     mcp::Implementation{"tarno", "0.1.0"}, schemas);
                                 mcp::testutil::AddSampleTools(*s);
                                 return std::shared_ptr<const mcp::Server>(std::move(s));
                               }));
  if (!mounted) {
    base::LogError("mount /mcp", {{"error", mounted.error()}});
    return 2;
  }

  http::Options opts;
  opts.address = listen;
  http::Server server(opts, router);
  if (auto st = server.Listen(); !st) {
    base::LogError("listen", {{"error", st.error()}});
    return 2;
  }
  base::LogInfo("mcptestserver listening", {{"addr", server.Addr()}});
  std::thread serve([&] { (void)server.Serve(); });
  stop.Wait();
  (void)server.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serve.join();
  return 0;
}

}  // namespace
}  // namespace tarno::tools::mcptestserver

int main(int argc, char** argv) {
  tarno::base::BlockSignals();
  tarno::base::ExitProcess(tarno::tools::mcptestserver::Main(argc, argv));
}
