// An MCP server: its identity and its tools, answering one JSON-RPC request at a time.
//
// The methods answered: "initialize" (version negotiation, capabilities {"tools":{}}, the
// server's name and version, no instructions), "ping", "tools/list" and "tools/call".
// Anything else is "method not found". The server keeps no session: every request stands
// alone, so a server may be built per HTTP request (tools are cheap to add when the
// schemas come from a shared SchemaCache).
//
// A tool call: the arguments (absent or null count as {}) are checked against the tool's
// input schema; a mismatch is a tool result flagged as an error, "validating \"arguments\":
// " and the reason, and the handler does not run. The handler's error is a tool result
// flagged as an error whose one text item is the error's text. A successful output is
// checked against the output schema (a failure is an error result "validating tool output:
// ..." and is logged) and sent as "structuredContent" and as one text item holding the same
// JSON text. Only an unknown tool or malformed call parameters are protocol errors
// (kInvalidParams); a handler that throws gives kInternalError.
//
// Typed tools are added with AddTool<In, Out> of tool.h.
//
// Thread-safety: add tools before the server is shared; afterwards Answer may be called
// from any number of threads. Ownership: the server owns its tools; the schema cache is
// shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/schema.h"

namespace tarno::mcp {

// Where the notifications of a request go while it is being answered: the request's own
// event stream. Send takes one whole JSON-RPC message; a failure to deliver is ignored.
// Called from the handler's thread(s); implementations serialize.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Send(std::string_view message) = 0;
};

// What a tool handler gets besides its input: the request's context, which ends when the
// client goes away, and progress reporting.
//
// Thread-safety: safe for concurrent use. REQUIRES: used only while the handler runs.
class Call {
 public:
  Call(base::Context ctx, std::string tool, std::string progress_token, ProgressSink* sink);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const base::Context& Ctx() const { return ctx_; }
  const std::string& Tool() const { return tool_; }

  // True when progress notifications reach the client: it sent a progress token and the
  // answer is an event stream.
  bool WantsProgress() const { return sink_ != nullptr && !token_.empty(); }

  // Sends "notifications/progress" with the client's token, the next step (1, 2, 3 ...)
  // as "progress" and `message`; no total. Does nothing when !WantsProgress().
  void ReportProgress(std::string_view message) const;

 private:
  base::Context ctx_;
  std::string tool_;
  std::string token_;
  ProgressSink* sink_;
  mutable std::mutex mu_;
  mutable int64_t steps_ = 0;
};

// A tool as the server keeps it; AddTool<In, Out> (tool.h) builds these.
struct Tool {
  std::string name;
  std::string description;
  std::shared_ptr<const Schema> input_schema;
  std::shared_ptr<const Schema> output_schema;
  // Runs the handler with arguments that passed the input check: the output as JSON, or
  // the handler's error.
  std::function<base::Result<nlohmann::ordered_json>(const Call&, const nlohmann::json&)> run;
};

struct Implementation {
  std::string name;
  std::string version;
};

class Server {
 public:
  // `schemas` may be null: the server then keeps a cache of its own.
  Server(Implementation implementation, std::shared_ptr<SchemaCache> schemas);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  SchemaCache& Schemas() { return *schemas_; }

  // Adds a tool; tools are listed in the order added. A second tool of the same name
  // replaces the first, in its place.
  void AddTool(Tool tool);

  // The JSON-RPC answer to one request (MessageKind::kRequest). `progress` receives the
  // progress notifications of a tools/call, or is null when the answer cannot carry them.
  std::string Answer(const base::Context& ctx, const Message& request,
                     ProgressSink* progress) const;

 private:
  std::expected<nlohmann::ordered_json, RpcError> Dispatch(const base::Context& ctx,
                                                           const Message& request,
                                                           ProgressSink* progress) const;
  std::expected<nlohmann::ordered_json, RpcError> CallTool(const base::Context& ctx,
                                                           const Message& request,
                                                           ProgressSink* progress) const;
  nlohmann::ordered_json ListTools() const;

  Implementation implementation_;
  std::shared_ptr<SchemaCache> schemas_;
  std::vector<Tool> tools_;
};

}  // namespace tarno::mcp
