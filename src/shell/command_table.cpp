/*
 * Answers each page call by name, exactly once. dispatch_command looks the name up in the
 * constexpr table kCommands through find_command, wraps the argument text in a CommandArgs, then
 * either calls an inline body at once and settles the responder, or spawns run_task, which awaits
 * a task body and settles the responder when the body finishes. Each body reads its own arguments
 * and the managed state it needs, returning on the first failure, so the first bad key or missing
 * state decides the error text. A std::exception thrown by a body becomes the text "command NAME
 * failed: WHAT". kInfos copies the names and modes out of the table for command_table.
 */
#include "shell/command_table.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "depth/depth_mesh.h"
#include "fetcher/about.h"
#include "fetcher/channels.h"
#include "fetcher/cleanup.h"
#include "fetcher/refresh.h"
#include "fetcher/vip.h"
#include "model/json_writer.h"
#include "shell/command_args.h"
#include "shell/layout.h"
#include "shell/task_bodies.h"
#include "state/app_state.h"
#include "state/state_commands.h"

namespace zarivo::shell {
namespace {

using Reply = Result<std::string>;
using InlineBody = Reply (*)(host::AppHandle&, const CommandArgs&);
using TaskBody = runtime::Task<Reply> (*)(host::AppHandle&, CommandArgs);

// The JSON text null, the reply of each command that only stores a value and has nothing to
// return.
const std::string kNull = "null";

// The managed value of type T; the builder registers all three types before the loop starts, so a
// missing one is the program's own fault.
template <class T>
Result<std::shared_ptr<T>> managed(host::AppHandle& app, const CommandArgs& args,
                                   std::string_view type_name) {
  // An empty pointer means the type was never registered; the failure names both the type and the
  // command, e.g. "state not managed: AppState for command get_config".
  auto value = app.managed_state().try_get<T>();
  if (!value) {
    return fail("state not managed: " + std::string(type_name) + " for command " + args.command());
  }
  return value;
}

Result<std::shared_ptr<AppState>> app_state(host::AppHandle& app, const CommandArgs& args) {
  return managed<AppState>(app, args, "AppState");
}

// Runs the text through the writer's string escaping, so greet's reply is a quoted JSON string
// literal rather than raw text.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// ---- Inline bodies

Reply greet(host::AppHandle&, const CommandArgs& args) {
  auto name = args.text("name");
  if (!name) return fail(name.error());
  return json_string(greeting(*name));
}

Reply get_config_command(host::AppHandle& app, const CommandArgs& args) {
  auto state = app_state(app, args);
  if (!state) return fail(state.error());
  return get_config(**state);
}

// The state is fetched before newConfig is read, so a missing AppState is reported even when the
// config argument is also malformed.
Reply save_config_command(host::AppHandle& app, const CommandArgs& args) {
  auto state = app_state(app, args);
  if (!state) return fail(state.error());
  auto config = args.config("newConfig");
  if (!config) return fail(config.error());
  return save_config(**state, app, std::move(*config));
}

Reply get_current_item_command(host::AppHandle& app, const CommandArgs& args) {
  auto state = app_state(app, args);
  if (!state) return fail(state.error());
  return get_current_item(**state);
}

Reply get_all_items_command(host::AppHandle& app, const CommandArgs& args) {
  auto state = app_state(app, args);
  if (!state) return fail(state.error());
  return get_all_items(**state);
}

Reply get_cursor_pos_command(host::AppHandle&, const CommandArgs&) { return get_cursor_pos(); }

// The argument is read before the state is looked up, so a bad or missing isOpen is reported
// first; the flag is stored with sequential consistency and the reply is null.
Reply set_tooltip_state(host::AppHandle& app, const CommandArgs& args) {
  auto open = args.boolean("isOpen");
  if (!open) return fail(open.error());
  auto tooltip = managed<TooltipState>(app, args, "TooltipState");
  if (!tooltip) return fail(tooltip.error());
  (*tooltip)->tooltip_open->store(*open, std::memory_order_seq_cst);
  return kNull;
}

Reply set_news_tooltip_state(host::AppHandle& app, const CommandArgs& args) {
  auto open = args.boolean("isOpen");
  if (!open) return fail(open.error());
  auto news = managed<NewsTooltipState>(app, args, "NewsTooltipState");
  if (!news) return fail(news.error());
  (*news)->news_tooltip_open->store(*open, std::memory_order_seq_cst);
  return kNull;
}

// CommandArgs::u64 refuses a negative or fractional height, so only a non-negative integer reaches
// the store.
Reply set_news_title_height(host::AppHandle& app, const CommandArgs& args) {
  auto height = args.u64("height");
  if (!height) return fail(height.error());
  auto news = managed<NewsTooltipState>(app, args, "NewsTooltipState");
  if (!news) return fail(news.error());
  (*news)->news_title_height->store(*height, std::memory_order_seq_cst);
  return kNull;
}

// Fills the mesh arguments key by key and stops at the first bad one; with meshResolution missing
// and meshDepth also bad, only the meshResolution error is returned. This body runs on the calling
// thread before dispatch returns.
Reply compute_depth_mesh_command(host::AppHandle&, const CommandArgs& args) {
  depth::DepthMeshArgs mesh;
  auto path = args.text("depthPath");
  if (!path) return fail(path.error());
  mesh.depth_path = std::move(*path);
  auto resolution = args.u32("meshResolution");
  if (!resolution) return fail(resolution.error());
  mesh.mesh_resolution = *resolution;
  auto depth = args.f32("meshDepth");
  if (!depth) return fail(depth.error());
  mesh.mesh_depth = *depth;
  auto radius = args.u32("expandRadius");
  if (!radius) return fail(radius.error());
  mesh.expand_radius = *radius;
  auto iterations = args.u32("smoothIterations");
  if (!iterations) return fail(iterations.error());
  mesh.smooth_iterations = *iterations;
  auto result = depth::compute_depth_mesh(mesh);
  if (!result) return fail(result.error());
  return depth::to_json(*result);
}

// ---- Task bodies

runtime::Task<Reply> next_info_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto auto_switch = args.boolean("autoSwitch");
  if (!auto_switch) co_return fail(auto_switch.error());
  co_return co_await next_info_task(app, **state, *auto_switch);
}

runtime::Task<Reply> set_wallpaper_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await set_wallpaper_task(**state);
}

runtime::Task<Reply> fetch_discover_channels_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await fetch_discover_channels(**state);
}

runtime::Task<Reply> preview_source_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto url = args.text("url");
  if (!url) co_return fail(url.error());
  co_return co_await preview_source(**state, std::move(*url));
}

runtime::Task<Reply> get_channel_info_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto url = args.text("url");
  if (!url) co_return fail(url.error());
  co_return co_await get_channel_info(**state, std::move(*url));
}

runtime::Task<Reply> vip_login_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto client_id = args.text("clientId");
  if (!client_id) co_return fail(client_id.error());
  auto phone = args.text("phone");
  if (!phone) co_return fail(phone.error());
  co_return co_await vip_login(**state, app, std::move(*client_id), std::move(*phone));
}

runtime::Task<Reply> validate_vip_auth_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await validate_vip_auth(**state);
}

runtime::Task<Reply> vip_logout_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await vip_logout(**state, app);
}

runtime::Task<Reply> set_current_index_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto index = args.u64("index");
  if (!index) co_return fail(index.error());
  co_return co_await set_current_index_task(app, **state, *index);
}

runtime::Task<Reply> refresh_items_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  auto force_rebuild = args.boolean("forceRebuild");
  if (!force_rebuild) co_return fail(force_rebuild.error());
  // The namespace qualification reaches the outer function; unqualified lookup would first find
  // this wrapper, which has the same name.
  co_return co_await zarivo::refresh_items_command(app, **state, *force_rebuild);
}

runtime::Task<Reply> clean_cache_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await clean_cache(app, **state);
}

// Takes no arguments; the CommandArgs is accepted only to fit the TaskBody signature.
runtime::Task<Reply> get_about_manifest_command(host::AppHandle& app, CommandArgs) {
  co_return co_await get_about_manifest(app);
}

runtime::Task<Reply> get_about_content_command(host::AppHandle& app, CommandArgs args) {
  auto filename = args.text("filename");
  if (!filename) co_return fail(filename.error());
  co_return co_await get_about_content(app, std::move(*filename));
}

runtime::Task<Reply> save_news_widget_position_command(host::AppHandle& app, CommandArgs args) {
  auto state = app_state(app, args);
  if (!state) co_return fail(state.error());
  co_return co_await save_news_widget_position(app, **state);
}

// ---- The table

struct Command {
  // Exactly one of the two body pointers is set, by inline_command or task_command below; dispatch
  // tests inline_body first to choose the mode.
  CommandInfo info;
  InlineBody inline_body = nullptr;
  TaskBody task_body = nullptr;
};

constexpr Command inline_command(std::string_view name, InlineBody body) {
  return {{name, Runs::inline_body}, body, nullptr};
}
constexpr Command task_command(std::string_view name, TaskBody body) {
  return {{name, Runs::task}, nullptr, body};
}

// Names must be unique, since find_command returns the first match; table order is the order
// command_table reports. A new name is reachable only if its length is also listed in
// find_command's switch.
constexpr std::array kCommands{
    inline_command("greet", greet),
    inline_command("get_config", get_config_command),
    inline_command("save_config", save_config_command),
    inline_command("get_current_item", get_current_item_command),
    inline_command("get_all_items", get_all_items_command),
    inline_command("get_cursor_pos", get_cursor_pos_command),
    inline_command("set_tooltip_state", set_tooltip_state),
    inline_command("set_news_tooltip_state", set_news_tooltip_state),
    inline_command("set_news_title_height", set_news_title_height),
    inline_command("compute_depth_mesh", compute_depth_mesh_command),
    task_command("next_info", next_info_command),
    task_command("set_wallpaper", set_wallpaper_command),
    task_command("fetch_discover_channels", fetch_discover_channels_command),
    task_command("preview_source", preview_source_command),
    task_command("get_channel_info", get_channel_info_command),
    task_command("vip_login", vip_login_command),
    task_command("validate_vip_auth", validate_vip_auth_command),
    task_command("vip_logout", vip_logout_command),
    task_command("set_current_index", set_current_index_command),
    task_command("refresh_items", refresh_items_command),
    task_command("clean_cache", clean_cache_command),
    task_command("get_about_manifest", get_about_manifest_command),
    task_command("get_about_content", get_about_content_command),
    task_command("save_news_widget_position", save_news_widget_position_command),
};

// Built at compile time by copying each entry's info, so command_table can hand out a span of
// names and modes without the body pointers.
constexpr std::array<CommandInfo, kCommands.size()> kInfos = [] {
  std::array<CommandInfo, kCommands.size()> infos{};
  for (size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info;
  return infos;
}();

// Only these name lengths belong to a command; any other is refused before a comparison.
const Command* find_command(std::string_view name) {
  // Each case is the length of at least one table name, e.g. 5 for greet, 9 for next_info and
  // vip_login, 25 for save_news_widget_position.
  switch (name.size()) {
    case 5:
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 23:
    case 25:
      break;
    default:
      return nullptr;
  }
  // A linear scan with byte-for-byte string_view equality.
  for (const auto& command : kCommands) {
    if (command.info.name == name) return &command;
  }
  return nullptr;
}

// Resolves with the body's JSON text on success, otherwise rejects with its error text; called
// once per call.
void settle(host::Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(*reply));
  } else {
    responder.reject(std::move(reply.error()));
  }
}

std::string failure_text(std::string_view command, const std::exception& failure) {
  return "command " + std::string(command) + " failed: " + failure.what();
}

// The shared responder keeps the answer channel alive until settle runs, however long the body
// awaits. Only exceptions derived from std::exception are turned into a reply here.
runtime::Task<void> run_task(host::AppHandle& app, TaskBody body, CommandArgs args,
                             std::shared_ptr<host::Responder> responder) {
  // Copied first because args is moved into the body below and could no longer supply the name for
  // the failure text.
  const std::string command = args.command();
  // A placeholder, since Result has no empty state; both the normal path and the catch overwrite
  // it.
  Reply reply = fail(std::string());
  try {
    reply = co_await body(app, std::move(args));
  } catch (const std::exception& failure) {
    reply = fail(failure_text(command, failure));
  }
  settle(*responder, std::move(reply));
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

// The name is inserted unchanged; quoting and escaping happen later in json_string.
std::string greeting(std::string_view name) {
  return "你好，" + std::string(name) + "！欢迎使用 zarivo。";
}

bool dispatch_command(host::AppHandle& app, host::Invocation invocation) {
  // The lookup comes before CommandArgs is built, so an unknown name never has its arguments
  // parsed and is left unanswered.
  const Command* command = find_command(invocation.command);
  if (command == nullptr) return false;
  // invocation.command is moved here; from this point the name is read back through
  // args.command().
  CommandArgs args(std::move(invocation.command), invocation.args_json);
  if (command->inline_body) {
    Reply reply = fail(std::string());
    try {
      reply = command->inline_body(app, args);
    } catch (const std::exception& failure) {
      reply = fail(failure_text(args.command(), failure));
    }
    settle(*invocation.responder, std::move(reply));
  } else {
    // The task holds app by reference, so the handle must outlive the spawned task; the responder
    // pointer is shared into it.
    app.spawn(run_task(app, command->task_body, std::move(args), invocation.responder));
  }
  return true;
}

void handle_command(host::AppHandle& app, host::Invocation invocation) {
  // The responder and name are copied first because dispatch_command consumes the invocation; on a
  // false return these copies are the only way to answer.
  auto responder = invocation.responder;
  std::string name = invocation.command;
  if (!dispatch_command(app, std::move(invocation))) {
    responder->reject(host::command_not_found_text(name));
  }
}

}  // namespace zarivo::shell
