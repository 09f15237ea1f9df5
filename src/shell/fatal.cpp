#include "shell/fatal.h"

#include <cstdlib>
#include <string>

#include "common/output.h"

namespace zarivo::shell {

void fatal_stop(std::string_view message, std::string_view description) {
  std::string line(message);
  line += ": ";
  line += description;
  output::err(line);
  // Other threads may still run; nothing is torn down under them.
  std::_Exit(kFatalExitStatus);
}

}  // namespace zarivo::shell
