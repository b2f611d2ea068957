/*
 * Turns one parsed request into one JSON-RPC text: Answer has Dispatch pick the method, then
 * writes out either its value or its error. CallTool takes a tools/call through lookup, input
 * check, handler run and output check, and failures split in two on the way: those the model is to
 * read become ordinary results with isError, the rest become an RpcError that carries the
 * request's id. tools_ is read without a lock throughout, so it has to be filled before requests
 * start; the only lock here is the per-call one in Call.
 */
#include "internal/mcp/server.h"

#include <exception>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/mcp/protocol.h"
#include "internal/mcp/validate.h"

namespace tarno::mcp {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<RpcError> InvalidParams(std::string why, const Message& m) {
  return std::unexpected(RpcError{kInvalidParams, "invalid params: " + why, m.id});
}

// A tool result flagged as an error: the model behind the client reads the text.
Json ErrorResult(const std::string& text) {
  Json item = {{"type", "text"}, {"text", text}};
  return Json{{"content", Json::array({std::move(item)})}, {"isError", true}};
}

Json SuccessResult(Json structured) {
  // The text is dumped before the next statement moves `structured` away; after the move the value
  // is gone.
  Json item = {{"type", "text"}, {"text", base::JsonDump(structured)}};
  return Json{{"content", Json::array({std::move(item)})},
              {"structuredContent", std::move(structured)}};
}

}  // namespace

Call::Call(base::Context ctx, std::string tool, std::string progress_token, ProgressSink* sink)
    : ctx_(std::move(ctx)),
      tool_(std::move(tool)),
      token_(std::move(progress_token)),
      sink_(sink) {}

void Call::ReportProgress(std::string_view message) const {
  // Returning here also guards the sink_ dereference below, since a null sink makes WantsProgress
  // false.
  if (!WantsProgress()) return;
  // One lock around counting and sending keeps the steps in order on the stream.
  std::lock_guard lk(mu_);
  sink_->Send(ProgressText(token_, ++steps_, message));
}

// A null cache is replaced here, so schemas_ is non-null from construction on and Schemas() can
// dereference it.
Server::Server(Implementation implementation, std::shared_ptr<SchemaCache> schemas)
    : implementation_(std::move(implementation)),
      schemas_(schemas ? std::move(schemas) : std::make_shared<SchemaCache>()) {}

void Server::AddTool(Tool tool) {
  for (Tool& t : tools_) {
    if (t.name == tool.name) {
      // Assigning over the old entry keeps its index and keeps names unique, which leaves
      // CallTool's lookup at most one match.
      t = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

std::string Server::Answer(const base::Context& ctx, const Message& request,
                           ProgressSink* progress) const {
  auto result = Dispatch(ctx, request, progress);
  if (!result) return ErrorText(result.error());
  return ResultText(request.id, *result);
}

std::expected<Json, RpcError> Server::Dispatch(const base::Context& ctx, const Message& request,
                                               ProgressSink* progress) const {
  const std::string& method = request.method;
  if (method == "tools/call") return CallTool(ctx, request, progress);
  if (method == "tools/list") return ListTools();
  if (method == "ping") return Json::object();
  if (method == "initialize") {
    if (!request.params.is_null() && !request.params.is_object()) {
      return InvalidParams("params must be an object", request);
    }
    // Stays empty when the version is missing or not a string; NegotiateVersion still picks one to
    // answer with.
    std::string asked;
    if (request.params.is_object()) {
      auto v = request.params.find("protocolVersion");
      if (v != request.params.end() && v->is_string()) asked = v->get<std::string>();
    }
    return Json{{"protocolVersion", NegotiateVersion(asked)},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo",
                 {{"name", implementation_.name}, {"version", implementation_.version}}}};
  }
  return std::unexpected(RpcError{kMethodNotFound, "method not found: " + method, request.id});
}

Json Server::ListTools() const {
  Json tools = Json::array();
  for (const Tool& t : tools_) {
    // Both schemas are dereferenced here and in CallTool, so a Tool has to be added with both set.
    tools.push_back(Json{{"name", t.name},
                         {"description", t.description},
                         {"inputSchema", *t.input_schema},
                         {"outputSchema", *t.output_schema}});
  }
  return Json{{"tools", std::move(tools)}};
}

std::expected<Json, RpcError> Server::CallTool(const base::Context& ctx, const Message& request,
                                               ProgressSink* progress) const {
  const nlohmann::json& params = request.params;
  if (!params.is_object()) return InvalidParams("params must be an object", request);
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return InvalidParams("\"name\" must be the tool's name", request);
  }
  const std::string name = name_it->get<std::string>();
  // Points into tools_ while the handler runs, so adding a tool meanwhile could move or replace
  // what it points to.
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    if (t.name == name) tool = &t;
  }
  if (tool == nullptr) {
    return InvalidParams("unknown tool " + base::JsonDump(nlohmann::json(name)), request);
  }

  nlohmann::json arguments = nlohmann::json::object();
  // Null is folded into {} before the check, so a tool with required properties reports the
  // missing one instead of a type mismatch.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  if (auto st = Validate(*tool->input_schema, arguments); !st) {
    return ErrorResult("validating \"arguments\": " + st.error().Text());
  }

  Call call(ctx, name, request.progress_token, progress);
  base::Result<Json> out;
  try {
    // `call` lives on this frame and borrows the sink, so a reference to it kept past the
    // handler's return would dangle.
    out = tool->run(call, arguments);
  } catch (const std::exception&) {
    // The exception's text may quote the arguments; only the tool is named.
    base::LogError("mcp tool threw", {{"tool", name}});
    return std::unexpected(
        RpcError{kInternalError, "internal error: tool " + name + " failed", request.id});
  }
  if (!out) return ErrorResult(out.error().Text());
  if (auto st = Validate(*tool->output_schema, *out); !st) {
    base::LogError("mcp tool output does not match its schema",
                   {{"tool", name}, {"error", st.error()}});
    return ErrorResult("validating tool output: " + st.error().Text());
  }
  return SuccessResult(std::move(*out));
}

}  // namespace tarno::mcp
