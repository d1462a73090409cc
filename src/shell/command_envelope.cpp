#include "shell/command_envelope.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"

namespace vlm::shell {

namespace {

AppError invalid_message() { return AppError::invalid("invalid command message"); }

}  // namespace

Result<CommandRequest> parse_command_envelope(std::string_view message) {
  // The envelope is taken apart member by member and the arguments are handed on as the page
  // wrote them: one argument the command will refuse (a text holding a lone UTF-16 surrogate,
  // which a page can send) must reach the command, which names it, instead of sinking the
  // whole message.
  auto members = json::read_object_member_texts(message);
  if (!members) return fail(invalid_message());
  CommandRequest request;
  bool has_command = false;
  for (const auto& [name, text] : *members) {
    if (name == "cmd" || name == "raw") {
      auto value = json::read_json_value(text);
      if (!value || !value->is_string()) return fail(invalid_message());
      if (name == "cmd") {
        request.command = value->get<std::string>();
        has_command = true;
        continue;
      }
      request.raw = true;
      const std::string& encoded = value->get_ref<const std::string&>();
      gsize length = 0;
      guchar* bytes = g_base64_decode(encoded.c_str(), &length);
      request.body.assign(reinterpret_cast<const char*>(bytes), length);
      g_free(bytes);
    } else if (name == "args") {
      if (text != "null") request.args_json = std::string(text);
    } else if (name == "headers") {
      auto headers = json::read_json_value(text);
      if (!headers || !headers->is_object()) continue;
      for (const auto& [header, value] : headers->items()) {
        if (value.is_string()) request.headers[header] = value.get<std::string>();
      }
    }
  }
  if (!has_command) return fail(invalid_message());
  // Bytes travel alone: arguments beside them are not read.
  if (request.raw) request.args_json = "{}";
  return request;
}

}  // namespace vlm::shell
