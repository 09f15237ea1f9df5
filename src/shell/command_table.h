#pragma once
// The program's 24 commands: how a page call is recognised, its arguments read and its body run.
//
// Ten bodies run inline, on the calling (main) thread, before `dispatch_command` returns; the
// other fourteen run as tasks on the asynchronous runtime, which read the arguments when they
// first run. Either way the call is answered exactly once: with the body's JSON value, with its
// error text, or with the framework's argument error (the body then does not run).

#include <span>
#include <string>
#include <string_view>

#include "platform/host/app_builder.h"
#include "platform/host/app_handle.h"

namespace zarivo::shell {

enum class Runs { inline_body, task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The commands in table order.
std::span<const CommandInfo> command_table();

// Answers the call and returns true when its name is one of the commands (compared byte for byte);
// otherwise leaves it unanswered and returns false.
bool dispatch_command(host::AppHandle& app, host::Invocation invocation);

// The builder's command handler: `dispatch_command`, a name that is no command answered with the
// framework's command-not-found text.
void handle_command(host::AppHandle& app, host::Invocation invocation);

// The reply of `greet`.
std::string greeting(std::string_view name);

}  // namespace zarivo::shell
