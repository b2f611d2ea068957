// Typed tools: a handler over C++ records, its schemas inferred from the records.
//
//   mcp::AddTool<ExecIn, ExecOut>(server, "vm_exec", "Run a shell command ...",
//       [&tools](const mcp::Call& call, const ExecIn& in) { return tools.Exec(call, in); });
//
// The handler is any callable (const Call&, const In&) -> base::Result<Out>, called as const
// because calls may run concurrently; In and Out are records (record.h). Their schemas come
// from the server's SchemaCache, so they are built once per cache. The handler runs on the
// request's thread and only with arguments that passed the input schema's check.
//
// Thread-safety: as Server::AddTool (before the server is shared).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/mcp/record.h"
#include "internal/mcp/schema.h"
#include "internal/mcp/server.h"

namespace tarno::mcp {

template <Record In, Record Out, class Handler>
  requires std::is_invocable_r_v<base::Result<Out>, const Handler&, const Call&, const In&>
void AddTool(Server& server, std::string name, std::string description, Handler handler) {
  Tool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.input_schema = server.Schemas().Get<In>();
  tool.output_schema = server.Schemas().Get<Out>();
  tool.run = [handler = std::move(handler)](
                 const Call& call,
                 const nlohmann::json& arguments) -> base::Result<nlohmann::ordered_json> {
    In in{};
    // The schema's check has passed; what is left is a value too large for a narrower
    // integer field.
    if (auto st = FromJson(arguments, in); !st) {
      return base::Fail("validating \"arguments\": " + st.error().Text());
    }
    base::Result<Out> out = std::invoke(handler, call, std::as_const(in));
    if (!out) return base::Fail(out.error());
    return ToJson(*out);
  };
  server.AddTool(std::move(tool));
}

}  // namespace tarno::mcp
