/*
 * Checks one JSON-RPC message and builds answer texts around ids and tokens kept as raw JSON.
 * ParseMessage uses the parsed document to judge types and RawMember on the same body to take the
 * original text, since a parsed number may lose digits. The text builders insert that raw text
 * unquoted, so it must already be valid JSON.
 */
#include "internal/mcp/jsonrpc.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/mcp/protocol.h"
#include "internal/mcp/rawjson.h"

namespace tarno::mcp {
namespace {

std::unexpected<RpcError> Invalid(std::string why, std::string id = "null") {
  return std::unexpected(RpcError{kInvalidRequest, "invalid request: " + why, std::move(id)});
}

std::string TokenOf(std::string_view body, const nlohmann::json& params) {
  if (!params.is_object()) return {};
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number())) return {};
  auto raw = RawMember(body, {"params", "_meta", "progressToken"});
  return raw ? std::string(*raw) : std::string();
}

}  // namespace

std::expected<Message, RpcError> ParseMessage(std::string_view body) {
  auto parsed = base::JsonParse(body);
  if (!parsed) {
    return std::unexpected(RpcError{kParseError, "parse error: " + parsed.error().Text()});
  }
  const nlohmann::json& doc = *parsed;
  if (doc.is_array()) {
    return Invalid("batches are not supported; send one message per request");
  }
  if (!doc.is_object()) return Invalid("a message must be a JSON object");

  Message msg;
  const bool has_method = doc.contains("method");
  auto id = doc.find("id");
  // Checked before the version so that later refusals can echo the id. Without a method the id's
  // type is not checked or its text stored, so a response leaves msg.id empty and a message that
  // lacks its method is refused with "null".
  if (id != doc.end() && has_method) {
    if (!id->is_string() && !id->is_number()) {
      return Invalid("\"id\" must be a string or a number");
    }
    msg.id = std::string(RawMember(body, {"id"}).value_or("null"));
  }
  // The conditional yields a temporary copy, and binding it to a const reference keeps it alive to
  // the end of the function.
  const std::string& echo = msg.id.empty() ? std::string("null") : msg.id;

  auto version = doc.find("jsonrpc");
  if (version == doc.end() || !version->is_string() || *version != "2.0") {
    return Invalid("\"jsonrpc\" must be \"2.0\"", echo);
  }
  if (!has_method) {
    if (id != doc.end() && (doc.contains("result") || doc.contains("error"))) {
      msg.kind = MessageKind::kResponse;
      return msg;
    }
    return Invalid("\"method\" is missing", echo);
  }
  // has_method is true here, which the const operator[] needs: it must not be used with an absent
  // key.
  const nlohmann::json& method = doc["method"];
  if (!method.is_string()) return Invalid("\"method\" must be a string", echo);
  msg.method = method.get<std::string>();
  msg.kind = id == doc.end() ? MessageKind::kNotification : MessageKind::kRequest;
  if (auto params = doc.find("params"); params != doc.end()) msg.params = *params;
  // params may be of any JSON type here; TokenOf returns "" unless it is an object.
  if (msg.kind == MessageKind::kRequest) msg.progress_token = TokenOf(body, msg.params);
  return msg;
}

std::string ResultText(std::string_view id, const nlohmann::ordered_json& result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, base::JsonDump(result));
}

std::string ErrorText(const RpcError& error) {
  // ordered_json keeps "code" ahead of "message", the order the tests compare against.
  nlohmann::ordered_json body = {{"code", error.code}, {"message", error.message}};
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", error.id,
                     base::JsonDump(body));
}

std::string ProgressText(std::string_view token, int64_t progress, std::string_view message) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{"progressToken":{},"progress":{},"message":{}}}}})",
      token, progress, base::JsonDump(nlohmann::json(std::string(message))));
}

}  // namespace tarno::mcp
