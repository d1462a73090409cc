#include "shell/command_envelope.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace vlm::shell {

Result<CommandRequest> parse_command_envelope(std::string_view message) {
  const nlohmann::json envelope = nlohmann::json::parse(message, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return fail(AppError::invalid("invalid command message"));
  auto cmd = envelope.find("cmd");
  if (cmd == envelope.end() || !cmd->is_string()) return fail(AppError::invalid("invalid command message"));
  CommandRequest request;
  request.command = cmd->get<std::string>();
  if (auto raw = envelope.find("raw"); raw != envelope.end()) {
    if (!raw->is_string()) return fail(AppError::invalid("invalid command message"));
    request.raw = true;
    const std::string& text = raw->get_ref<const std::string&>();
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    request.body.assign(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
  } else if (auto args = envelope.find("args"); args != envelope.end() && !args->is_null()) {
    request.args_json = args->dump();
  }
  if (auto headers = envelope.find("headers"); headers != envelope.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) request.headers[name] = value.get<std::string>();
    }
  }
  return request;
}

}  // namespace vlm::shell
