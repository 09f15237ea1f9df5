/*
 * Builds the framework's error texts for command calls. Each function joins fixed wording around
 * the names it is given and returns a new string.
 */
#include "platform/host/app_handle.h"

namespace zarivo::host {

std::string invalid_args_text(std::string_view argument, std::string_view command,
                              std::string_view complaint) {
  // The argument name sits in backticks. For argument "args", command "save" and complaint
  // "expected an object", the text is: invalid args `args` for command `save`: expected an object.
  std::string text = "invalid args `";
  text += argument;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += complaint;
  return text;
}

std::string missing_argument_text(std::string_view command, std::string_view argument) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += argument;
  return text;
}

std::string command_not_found_text(std::string_view command) {
  std::string text = "command ";
  text += command;
  text += " not found";
  return text;
}

}  // namespace zarivo::host
