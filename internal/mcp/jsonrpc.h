// JSON-RPC 2.0 framing of MCP messages: one message per body in, answer texts out.
//
// A body holds exactly one message (batches are refused). A request's id is kept as the
// text that was sent, so that answers echo it byte for byte: a string with its escapes, a
// number with all its digits. MCP forbids a null id, so a request needs a string or a
// number; a message without "id" is a notification. Messages that answer a request of
// ours (a "result" or an "error" and no "method") are accepted and ignored: this server
// sends no requests.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarno::mcp {

enum class MessageKind { kRequest, kNotification, kResponse };

struct Message {
  MessageKind kind = MessageKind::kRequest;
  // The id's JSON text exactly as sent; "" for a notification.
  std::string id;
  // "" for a response.
  std::string method;
  // The "params" member; null when absent.
  nlohmann::json params;
  // The JSON text of "params"."_meta"."progressToken" exactly as sent when it is a string
  // or a number; "" otherwise (the caller asked for no progress).
  std::string progress_token;
};

// A JSON-RPC error answer. `id` is the JSON text of the id to echo: "null" when the message
// could not be read far enough to find a valid one.
struct RpcError {
  int code = 0;
  std::string message;
  std::string id = "null";
};

// Reads one message. Failures: kParseError (not JSON; the text gives only the position,
// never a piece of the body), kInvalidRequest (an array, not an object, "jsonrpc" other
// than "2.0", no usable "method", an id that is neither a string nor a number).
std::expected<Message, RpcError> ParseMessage(std::string_view body);

// {"jsonrpc":"2.0","id":<id>,"result":<result>}, invalid UTF-8 in strings replaced.
std::string ResultText(std::string_view id, const nlohmann::ordered_json& result);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":".."}}.
std::string ErrorText(const RpcError& error);

// The "notifications/progress" message: the token as sent, `progress` as an integer, the
// message; no total.
std::string ProgressText(std::string_view token, int64_t progress, std::string_view message);

}  // namespace tarno::mcp
