// The host's rules without a display: asset paths and scope, the bridge's messages, the gate of
// framework operations, the opener's schemes, the embedded pages, the hand-over message and the
// main-thread queue.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host/app_context.h"
#include "platform/host/asset_scope.h"
#include "platform/host/bridge_messages.h"
#include "platform/host/framework_access.h"
#include "platform/host/main_queue.h"
#include "platform/host/page_source.h"
#include "platform/host/single_instance.h"
#include "runtime/eventually.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace zarivo::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarivo::testing::connect_to;

TEST(AssetPath, DecodesOnceAndRefusesWhatIsNotOneAbsolutePath) {
  EXPECT_EQ(decode_asset_path("%2Fhome%2F%E7%8E%8B%2Fa%20b.png"),
            Result<fs::path>("/home/王/a b.png"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"%252Fetc%252Fpasswd", "the asset path is encoded twice"},
      {"%2Ftmp%2F%252e%252e%2Fx", "the asset path is encoded twice"},
      {"%2Ftmp%2Fx%00.png", "the asset path holds a NUL"},
      {"%2Ftmp%2Fx%2", "the asset path has a broken escape"},
      {"%2Ftmp%2F%zz", "the asset path has a broken escape"},
      {"C%3A%5CUsers%5Ca.png", "the asset path is not absolute"},
      {"cache%2Fa.png", "the asset path is not absolute"},
  };
  for (const auto& [encoded, error] : refused)
    EXPECT_EQ(decode_asset_path(encoded), Result<fs::path>(fail(error))) << encoded;
}

TEST(AssetScope, AdmitsTheDataFolderAndTheExactFilesOnly) {
  testing::TempDir root;
  const fs::path data = root / "com.zarivo.app";
  fs::create_directories(data / "cache" / "2026-12-16");
  std::ofstream(data / "cache" / "2026-12-16" / "图.png") << "png";
  std::ofstream(root / "secret") << "secret";
  std::ofstream(root / "depth_mesh.bin") << "mesh";
  fs::create_symlink(root / "secret", data / "cache" / "link-out");
  fs::create_symlink(root.path(), data / "cache" / "folder-out");
  fs::create_symlink(data / "cache" / "2026-12-16" / "图.png", data / "cache" / "link-in");
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "secret", root / "elsewhere" / "depth_mesh.bin");
  std::ofstream(data / "config.json") << R"({"vip_token": "secret"})";
  std::ofstream(data / "cache.db") << "SQLite format 3";
  const AssetScope scope{{data / "cache"}, {root / "depth_mesh.bin"}};
  const AssetScope linked_mesh{{data / "cache"}, {root / "elsewhere" / "depth_mesh.bin"}};

  struct Case {
    const AssetScope* scope;
    fs::path path;
    AssetDecision decision;
  };
  const std::vector<Case> cases = {
      {&scope, data / "cache" / "2026-12-16" / "图.png", AssetDecision::serve},
      {&scope, data / "cache" / "link-in", AssetDecision::serve},
      {&scope, root / "depth_mesh.bin", AssetDecision::serve},
      {&scope, data / "cache" / "missing.png", AssetDecision::missing},
      {&scope, root / "secret", AssetDecision::refuse},
      {&scope, data / "cache" / ".." / ".." / "secret", AssetDecision::refuse},
      {&scope, data / "cache" / ".." / "cache" / "2026-12-16" / "图.png", AssetDecision::refuse},
      {&scope, data / "cache" / "link-out", AssetDecision::refuse},
      {&scope, data / "cache" / "folder-out" / "secret", AssetDecision::refuse},
      {&scope, data / "cache", AssetDecision::refuse},
      {&scope, data, AssetDecision::refuse},
      {&scope, data / "config.json", AssetDecision::refuse},
      {&scope, data / "cache.db", AssetDecision::refuse},
      {&scope, root / "com.zarivo.app-other" / "x", AssetDecision::refuse},
      {&linked_mesh, root / "elsewhere" / "depth_mesh.bin", AssetDecision::refuse},
  };
  for (const auto& test : cases)
    EXPECT_EQ(look_up_asset(*test.scope, test.path).decision, test.decision) << test.path;
  EXPECT_EQ(look_up_asset(scope, data / "cache" / "link-in").file,
            fs::canonical(data / "cache" / "2026-12-16" / "图.png"));
}

TEST(AssetScope, ServesOnlyPicturesAndFilesOfOursWithOneName) {
  testing::TempDir root;
  const fs::path cache = root / "com.zarivo.app" / "cache";
  fs::create_directories(cache / "20261216");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::ofstream(cache / "20261216" / "央行降准.png", std::ios::binary) << png;
  std::ofstream(cache / "20261216" / "feed.json") << R"({"channel": {}, "items": []})";
  std::ofstream(root / "outside.png", std::ios::binary) << png;
  fs::create_hard_link(root / "outside.png", cache / "20261216" / "hard.png");
  std::ofstream(root / "depth_mesh.bin", std::ios::binary) << std::string("\0\0\x80?", 4);
  fs::create_hard_link(root / "outside.png", root / "linked_mesh.bin");
  const AssetScope scope{{cache}, {root / "depth_mesh.bin", root / "linked_mesh.bin"}};
  const auto read = [&](const fs::path& path) { return read_asset(look_up_asset(scope, path)); };

  const AssetBytes picture = read(cache / "20261216" / "央行降准.png");
  EXPECT_EQ(picture.decision, AssetDecision::serve);
  EXPECT_EQ(picture.bytes, png);
  EXPECT_EQ(read(root / "depth_mesh.bin").bytes, std::string("\0\0\x80?", 4));
  EXPECT_EQ(read(cache / "20261216" / "feed.json").decision, AssetDecision::refuse);
  EXPECT_EQ(read(cache / "20261216" / "hard.png").decision, AssetDecision::refuse);
  EXPECT_EQ(read(root / "linked_mesh.bin").decision, AssetDecision::refuse);
  EXPECT_EQ(read(cache / "20261216" / "gone.png").decision, AssetDecision::missing);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "depth_mesh.bin").c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(root / "depth_mesh.bin").decision, AssetDecision::refuse);
  }
}

// An invocation whose arguments hold `arrays` nested arrays (the message nests 2 levels more).
std::string deep_invocation(size_t arrays) {
  return R"({"kind":"invoke","id":9,"cmd":"save_config","args":{"newConfig":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

TEST(BridgeMessages, ADeeplyNestedMessageIsRefusedAndNotRead) {
  const auto at_limit = parse_invoke(deep_invocation(kMaxMessageDepth - 2));
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->refusal);
  for (const size_t arrays : {kMaxMessageDepth - 1, size_t{100000}}) {
    const auto deep = parse_invoke(deep_invocation(arrays));
    ASSERT_TRUE(deep) << arrays;
    EXPECT_EQ(deep->id, 9u);
    EXPECT_EQ(deep->command, "save_config");
    EXPECT_EQ(deep->args_json, "{}");
    EXPECT_EQ(deep->refusal,
              "invalid args `args` for command `save_config`: nested deeper than 128 levels");
  }
  // Brackets inside strings do not count.
  const auto quoted = parse_invoke(R"({"kind":"invoke","id":3,"cmd":"x","args":{"t":")" +
                                   std::string(200, '[') + R"(\""}})");
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->refusal);
}

TEST(BridgeMessages, AMessageOverTheSizeLimitIsRefusedFromItsHead) {
  const auto message = [](std::string head, size_t size) {
    head += R"("args":{"newConfig":{"title":")";
    const std::string tail = R"("}}})";
    std::string text = head;
    text.reserve(size);
    // Long Chinese text, then padding to the exact size.
    const std::string_view words = "国际新闻头条";
    while (text.size() + words.size() + tail.size() <= size) text += words;
    text.append(size - text.size() - tail.size(), 'x');
    return text + tail;
  };
  const std::string head = R"({"kind":"invoke","id":12,"cmd":"save_config",)";
  const auto at_limit = parse_invoke(message(head, kMaxMessageBytes));
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->refusal);
  EXPECT_EQ(at_limit->args_json.size(), kMaxMessageBytes - head.size() - 8);
  for (const size_t size : {kMaxMessageBytes + 1, size_t{16} << 20}) {
    const auto over = parse_invoke(message(head, size));
    ASSERT_TRUE(over) << size;
    EXPECT_EQ(over->id, 12u);
    EXPECT_EQ(over->command, "save_config");
    EXPECT_EQ(over->args_json, "{}");
    EXPECT_EQ(over->refusal,
              "invalid args `args` for command `save_config`: the message is larger than 4 MiB");
  }
  // Members in any order, nested values before them skipped; what the head does not name is
  // answered as malformed, or dropped without an id.
  const auto reordered = parse_invoke(
      message(R"({"x":{"id":5,"cmd":"no"},"cmd":"get_config","id":13,"kind":"invoke",)",
              kMaxMessageBytes + 1));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->id, 13u);
  EXPECT_EQ(reordered->command, "get_config");
  const auto no_command =
      parse_invoke(message(R"({"kind":"invoke","id":14,)", kMaxMessageBytes + 1));
  ASSERT_TRUE(no_command);
  EXPECT_EQ(no_command->refusal, "bridge message has no command");
  EXPECT_FALSE(parse_invoke(message(R"({"kind":"invoke","cmd":"x",)", kMaxMessageBytes + 1)));
  EXPECT_FALSE(parse_invoke(std::string(kMaxMessageBytes + 1, '[')));
}

// A message that does not read as JSON is answered when its id can be found at its top level,
// wherever it sits; one whose id is unsure (cut inside it, not a whole positive number, only
// nested) is dropped, since no call can be told which it is.
TEST(BridgeMessages, ABrokenMessageIsAnsweredWhereverItsIdSits) {
  const std::string past_head = std::string(70 * 1024, 'x') + "国际新闻";
  const std::pair<std::string, std::uint64_t> answered[] = {
      {R"({"kind":"invoke","id":21,"cmd":"get_con)", 21},
      {R"({"kind":"invoke","id":22,"cmd":"echo","args":{}}xyz)", 22},
      {R"({"kind":"invoke","id":23,"cmd":"echo","args":{}}{"id":1})", 23},
      {R"({"kind":"invoke","id":24 ,"cmd":"echo","args":{"a":tru}})", 24},
      {R"({"kind":"invoke","args":{"t":")" + past_head + R"("},"id":25,"cmd":"ec)", 25},
      {R"({"x":{"id":5,"y":["}",{"id":6}]},"t":"a\"b}","n":-1.5e3,"id":26,"cmd":)", 26},
      {R"( {"id":18446744073709551615} x)", 18446744073709551615u},
  };
  for (const auto& [text, id] : answered) {
    const auto call = parse_invoke(text);
    ASSERT_TRUE(call) << text.substr(0, 80);
    EXPECT_EQ(call->id, id) << text.substr(0, 80);
    EXPECT_EQ(call->refusal, "bridge message is not valid JSON") << text.substr(0, 80);
  }
  for (const std::string& dropped :
       {std::string(R"({"kind":"invoke","id":2)"), std::string(R"({"kind":"invoke","id":0,")"),
        std::string(R"({"kind":"invoke","id":-1,")"), std::string(R"({"id":1.5,")"),
        std::string(R"({"id":1e3,")"), std::string(R"({"id":"7","cmd")"),
        std::string(R"({"id":012,")"), std::string(R"({"id":18446744073709551616,")"),
        std::string(R"({"x":{"id":5},"cmd":"echo")"), std::string(R"({"i\d":5,")"),
        std::string(R"([{"id":5},)"), std::string(R"({"kind":"invoke"} ,"id":5,)")})
    EXPECT_FALSE(parse_invoke(dropped)) << dropped;
}

// A text that counts how far it was read.
class CountedText final : public MessageText {
 public:
  explicit CountedText(std::string text) : text_(std::move(text)) {}
  size_t length() const override { return text_.size(); }
  std::string read(size_t offset, size_t count) const override {
    read_ += std::min(count, text_.size() - std::min(offset, text_.size()));
    return offset >= text_.size() ? std::string() : text_.substr(offset, count);
  }
  size_t units_read() const { return read_; }

 private:
  std::string text_;
  mutable size_t read_ = 0;
};

// An oversized message is read only as far as its head and its id, also when the id comes late.
TEST(BridgeMessages, AnOversizedMessageIsReadNoFurtherThanItsId) {
  const auto message = [](const std::string& before, const std::string& after) {
    std::string text = before + R"("args":{"t":")";
    const std::string_view words = "国际新闻头条";
    while (text.size() < (size_t{16} << 20)) text += words;
    return text + "\"}" + after + "}";
  };
  const CountedText early(message(R"({"kind":"invoke","id":12,"cmd":"save_config",)", ""));
  auto call = read_invoke(early);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 12u);
  EXPECT_EQ(call->refusal,
            "invalid args `args` for command `save_config`: the message is larger than 4 MiB");
  EXPECT_LE(early.units_read(), size_t{64} << 10);

  std::string late_text = R"({"kind":"invoke","cmd":"save_config","pad":")" +
                          std::string(200 * 1024, 'p') + R"(","id":31,)";
  const CountedText late(message(late_text, ""));
  call = read_invoke(late);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 31u);
  EXPECT_EQ(call->command, "save_config");
  EXPECT_LE(late.units_read(), size_t{320} << 10);

  // An id after the arguments is found at the end of the whole text.
  const CountedText last(message(R"({"kind":"invoke","cmd":"save_config",)", R"(,"id":32)"));
  call = read_invoke(last);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 32u);
  EXPECT_FALSE(read_invoke(CountedText(message(R"({"kind":"invoke","cmd":"x",)", ""))));
}

TEST(BridgeMessages, ReadsInvocationsStrictly) {
  const auto call =
      parse_invoke(R"({"kind":"invoke","id":17,"cmd":"get_config","args":{"forceRebuild":true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 17u);
  EXPECT_EQ(call->command, "get_config");
  EXPECT_EQ(json::parse(call->args_json), (json{{"forceRebuild", true}}));
  EXPECT_EQ(parse_invoke(R"({"kind":"invoke","id":1,"cmd":"x"})")->args_json, "{}");
  // Without a usable id there is no one to answer: dropped.
  for (const std::string bad :
       {"", "[]", "{", R"({"kind":"invoke","id":0,"cmd":"x"})",
        R"({"kind":"invoke","id":-3,"cmd":"x"})", R"({"kind":"invoke","id":1.5,"cmd":"x"})",
        R"({"kind":"invoke","id":"7","cmd":"x"})", R"({"kind":"invoke","cmd":"x"})"})
    EXPECT_FALSE(parse_invoke(bad)) << bad;
  // With one, anything else malformed is answered with an error, so the page's call settles.
  struct Refused {
    std::string text;
    std::string command;
    std::string refusal;
  };
  for (const Refused& bad : std::vector<Refused>{
           {R"({"kind":"event","id":4,"cmd":"x"})", "", "bridge message is not an invocation"},
           {R"({"id":4,"cmd":"x"})", "", "bridge message is not an invocation"},
           {R"({"kind":"invoke","id":4,"cmd":""})", "", "bridge message has no command"},
           {R"({"kind":"invoke","id":4})", "", "bridge message has no command"},
           {R"({"kind":"invoke","id":4,"cmd":["x"]})", "", "bridge message has no command"},
           {R"({"kind":"invoke","id":4,"cmd":"get_config","args":[]})", "get_config",
            "invalid args `args` for command `get_config`: expected an object"},
           {R"({"kind":"invoke","id":4,"cmd":"save_config","args":"国际新闻"})", "save_config",
            "invalid args `args` for command `save_config`: expected an object"},
       }) {
    const auto call = parse_invoke(bad.text);
    ASSERT_TRUE(call) << bad.text;
    EXPECT_EQ(call->id, 4u) << bad.text;
    EXPECT_EQ(call->command, bad.command) << bad.text;
    EXPECT_EQ(call->refusal, bad.refusal) << bad.text;
  }
  EXPECT_TRUE(is_framework_operation("window.show"));
  EXPECT_FALSE(is_framework_operation("refresh_items"));
}

TEST(BridgeMessages, RepliesEventsAndProgressAreOneObjectEach) {
  EXPECT_EQ(reply_message(17, std::string("[1,2]")),
            R"({"kind":"reply","id":17,"ok":true,"value":[1,2]})");
  EXPECT_EQ(reply_message(3, fail("客户号或手机号错误 \"x\"\n")),
            "{\"kind\":\"reply\",\"id\":3,\"ok\":false,\"error\":"
            "\"客户号或手机号错误 \\\"x\\\"\\n\"}");
  EXPECT_EQ(event_message("data-updated", "\"refresh\""),
            R"({"kind":"event","event":"data-updated","payload":"refresh"})");
  EXPECT_EQ(
      channel_message(9, "Progress", std::string(R"({"chunkLength":4096})")),
      R"({"kind":"channel","id":9,"message":{"event":"Progress","data":{"chunkLength":4096}}})");
  EXPECT_EQ(channel_message(9, "Finished", std::nullopt),
            R"({"kind":"channel","id":9,"message":{"event":"Finished"}})");
}

TEST(FrameworkAccess, GrantsTheBridgeOperationsToTheFourWindowsOnly) {
  const AccessList access = build_app_context(embedded_pages()).access;
  for (const char* label : {"main", "widget-news", "widget-controller", "widget-depth"})
    for (const char* op :
         {"window.show", "app.version", "autostart.enable", "opener.open_url", "updater.check"})
      EXPECT_TRUE(check_operation(access, label, op, true)) << label << op;
  EXPECT_EQ(check_operation(access, "main", "window.set_always_on_top", true),
            Result<>(fail("window.set_always_on_top not allowed")));
  EXPECT_EQ(check_operation(access, "popup", "window.show", true),
            Result<>(fail("window.show not allowed")));
  EXPECT_EQ(check_operation(access, "main", "window.show", false),
            Result<>(fail("window.show not allowed")));
}

TEST(FrameworkAccess, OpenerAdmitsWebMailAndTelephoneSchemes) {
  const AccessList access = build_app_context(embedded_pages()).access;
  for (const char* url :
       {"https://zarivo.app/a?b=1", "HTTP://127.0.0.1/", "mailto:a@b.c", "tel:+8610"})
    EXPECT_TRUE(check_url(access, url)) << url;
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "https:", "http:/x",
                                "mailto:", "zarivo://localhost/", "no scheme", ""})
    EXPECT_EQ(check_url(access, url), Result<>(fail("not allowed to open: " + url))) << url;
}

TEST(FrameworkAccess, OnlyAPlainLeftClickOrAScriptOpensANewWindowLink) {
  struct Case {
    LinkClick click;
    bool opens;
  };
  for (const auto& [click, opens] : std::vector<Case>{{{0, false, false}, true},
                                                      {{1, false, false}, true},
                                                      {{1, true, false}, false},
                                                      {{1, false, true}, false},
                                                      {{1, true, true}, false},
                                                      {{2, false, false}, false},
                                                      {{3, false, false}, false}})
    EXPECT_EQ(click_opens_link(click), opens)
        << "button " << click.button << " alt " << click.alt << " meta " << click.meta;
}

TEST(EmbeddedPages, EveryFileDecompressesToItsSize) {
  const EmbeddedPages& pages = embedded_pages();
  for (const char* page : {"/index.html", "/news.html", "/controller.html", "/depth.html"})
    EXPECT_NE(find_page(pages, page), nullptr) << page;
  EXPECT_EQ(find_page(pages, "/"), find_page(pages, "/index.html?x=1#top"));
  EXPECT_EQ(find_page(pages, "/missing.html"), nullptr);
  size_t scripts = 0;
  for (const auto& file : pages.files) {
    const auto plain = decompress_page(file);
    ASSERT_TRUE(plain) << file.path;
    EXPECT_EQ(plain->size(), file.plain_size);
    if (file.path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(pages.script_hashes.size(), scripts);
  for (const auto hash : pages.script_hashes)
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
  EXPECT_EQ(pages.window_icon_rgba.size(), 32u * 32 * 4);
  EXPECT_TRUE(decompress_page(*find_page(pages, "/index.html"))->starts_with("<!"));
  EXPECT_EQ(content_type_for("/assets/main-x.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("depth_mesh.bin"), "application/octet-stream");
}

TEST(AppContext, HoldsTheIdentityWindowsAndUpdaterSettings) {
  const AppContext context = build_app_context(embedded_pages());
  EXPECT_EQ(context.identity.version, "0.3.7");
  EXPECT_EQ(context.identity.identifier, "com.zarivo.app");
  ASSERT_EQ(context.windows.size(), 4u);
  EXPECT_EQ(context.windows[0].title, "zarivo");
  EXPECT_EQ(context.windows[3].page, "depth.html");
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  EXPECT_TRUE(context.updater.endpoints.at(0).ends_with("/client/desktop/update.json"));
  EXPECT_FALSE(context.content_security_policy);
  EXPECT_EQ(context.asset_files.at(0).filename(), "depth_mesh.bin");
}

TEST(SingleInstance, RequestsRoundTripAndStrangeTextIsDropped) {
  const StartRequest request{{"/usr/bin/zarivo", "--autostart", "新闻"}, "/home/王"};
  for (const bool acknowledges : {false, true}) {
    StartRequest sent = request;
    sent.acknowledges = acknowledges;
    const auto back = decode_start_request(encode_start_request(sent));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments, request.arguments);
    EXPECT_EQ(back->cwd, request.cwd);
    EXPECT_EQ(back->acknowledges, acknowledges);
  }
  // The form of a start that does not acknowledge has no such key at all.
  EXPECT_EQ(encode_start_request(request),
            R"({"arguments":["/usr/bin/zarivo","--autostart","新闻"],"cwd":"/home/王"})");
  for (const char* bad :
       {"", "{}", R"({"arguments":"x","cwd":"/"})", R"({"arguments":[1],"cwd":"/"})",
        R"({"arguments":[]})", R"({"arguments":[],"cwd":"/","acknowledges":"yes"})"})
    EXPECT_FALSE(decode_start_request(bad)) << bad;
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
  testing::TempDir root;
  const fs::path open = root / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  const auto guard = InstanceGuard::acquire(open, {});
  EXPECT_EQ(guard.error(),
            "the single-instance folder " + open.string() + " is not private to this user");
  const auto first = InstanceGuard::acquire(root / "private", {});
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(fs::status(root / "private").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SingleInstance, TheFolderIsTheRuntimeFoldersElseTheUsersOwnCacheFolder) {
  struct Case {
    const char* runtime;
    const char* cache;
    const char* home;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"/run/user/1000", "/home/王/.cache-x", "/home/王", "/run/user/1000/com.zarivo.app"},
      {nullptr, "/home/王/.cache-x", "/home/王", "/home/王/.cache-x/com.zarivo.app"},
      {"", "", "/home/王", "/home/王/.cache/com.zarivo.app"},
      {"relative", "also-relative", "/home/王", "/home/王/.cache/com.zarivo.app"},
  };
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  std::vector<std::optional<std::string>> saved;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& test : cases) {
    put("XDG_RUNTIME_DIR", test.runtime);
    put("XDG_CACHE_HOME", test.cache);
    put("HOME", test.home);
    EXPECT_EQ(instance_folder("com.zarivo.app"), test.folder) << test.folder;
  }
  int i = 0;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
    put(name, saved[i] ? saved[i]->c_str() : nullptr);
    ++i;
  }
}

// Holds the guard's lock in `folder` (made first, private) as a running instance does; the
// descriptor to close, -1 when the lock cannot be had.
int hold_guard_lock(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const int held = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held >= 0 && ::flock(held, LOCK_EX) == 0) return held;
  if (held >= 0) ::close(held);
  return -1;
}

TEST(SingleInstance, AnInstanceThatDoesNotAnswerIsAnError) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  // Someone holds the lock but never listens.
  const int held = hold_guard_lock(folder);
  ASSERT_GE(held, 0);
  const auto guard = InstanceGuard::acquire(folder, {}, std::chrono::milliseconds(200));
  EXPECT_EQ(guard.error(), "the running instance does not answer on " + folder.string());
  ::close(held);
}

// Whether the other side hung up within a generous limit (everything it sent is skipped).
bool hung_up(int fd) {
  char buffer[256];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
}

TEST(SingleInstance, SilentSlowAndOversizedPeersAreDroppedWhileHandOversGoOn) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  auto guard = InstanceGuard::acquire(folder, {});
  ASSERT_TRUE(guard && *guard);
  std::mutex mutex;
  std::vector<StartRequest> delivered;
  HandOverLimits limits;
  limits.deadline = std::chrono::milliseconds(300);
  limits.max_bytes = 4096;
  ASSERT_TRUE((*guard)->serve(
      [&](StartRequest request) {
        std::lock_guard lock(mutex);
        delivered.push_back(std::move(request));
      },
      limits));

  const fs::path socket = folder / "instance.sock";
  const int silent = connect_to(socket);
  const int oversized = connect_to(socket);
  const std::string big(8192, '[');
  ASSERT_EQ(::send(oversized, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const int fd = connect_to(socket);
    while (::send(fd, "{", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dripping = false;
    ::close(fd);
  });
  // While they are connected, a later start hands over.
  const StartRequest mine{{"/usr/bin/zarivo", "--autostart"}, "/home/王/桌面"};
  const auto second = InstanceGuard::acquire(folder, mine);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "handed over";
  EXPECT_TRUE(hung_up(silent));
  EXPECT_TRUE(hung_up(oversized));
  dripper.join();
  EXPECT_FALSE(dripping);
  ::close(silent);
  ::close(oversized);
  std::lock_guard lock(mutex);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].arguments, mine.arguments);
  EXPECT_EQ(delivered[0].cwd, mine.cwd);
}

// How a later start's acquire ended: its error, "handed over" or "the guard". It runs on a thread
// of its own so that one that never ends fails the test instead of stopping it: then `unblock`
// lets it end.
std::string acquire_within_patience(const fs::path& folder, const StartRequest& mine,
                                    std::chrono::milliseconds answer_limit,
                                    const std::function<void()>& unblock) {
  std::string outcome;
  std::promise<void> ended;
  std::thread start([&] {
    const auto acquired = InstanceGuard::acquire(folder, mine, answer_limit);
    outcome = !acquired ? acquired.error() : *acquired ? "the guard" : "handed over";
    ended.set_value();
  });
  if (ended.get_future().wait_for(zarivo::testing::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the start did not end within " << zarivo::testing::kPatience.count() << " s";
    unblock();
  }
  start.join();
  return outcome;
}

TEST(SingleInstance, StartsBesideAnInstanceThatTakesNoConnectionsEachEndInTime) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  // It listens but never accepts, as a stopped or frozen instance: each start leaves a connection
  // in its backlog, which is full after a few.
  auto stopped = InstanceGuard::acquire(folder, {});
  ASSERT_TRUE(stopped && *stopped);
  const auto unblock = [&] { stopped->reset(); };
  const StartRequest small{{"/usr/bin/zarivo", "--autostart"}, "/home/王"};
  // Larger than the socket's buffers: sending it would block.
  const StartRequest large{{"/usr/bin/zarivo", std::string(size_t{4} << 20, 'x')}, "/home/王"};
  const std::string silence = "the running instance does not answer on " + folder.string();
  ASSERT_EQ(acquire_within_patience(folder, large, std::chrono::milliseconds(100), unblock),
            silence);
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(acquire_within_patience(folder, small, std::chrono::milliseconds(100), unblock),
              silence);
  }
}

// What the instance answers on `fd` once the peer has sent `data` (with the descriptor `passed`,
// when given) and closed its side.
std::string answer_to(int fd, std::string_view data, int passed = -1) {
  EXPECT_EQ(send_with_descriptor(fd, data, passed), ssize_t(data.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[64];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return answer + "<no end within 60 s>";
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(got));
  }
}

TEST(SingleInstance, AHandOverTheInstanceRefusesIsAnsweredAtOnce) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  auto guard = InstanceGuard::acquire(folder, {});
  ASSERT_TRUE(guard && *guard);
  std::atomic<int> delivered{0};
  ASSERT_TRUE((*guard)->serve([&](StartRequest) { ++delivered; }));

  // Over the 256 KiB an instance takes: refused, not retried until the limit.
  const StartRequest large{{"/usr/bin/zarivo", std::string(size_t{300} << 10, 'x')}, "/home/王"};
  EXPECT_EQ(acquire_within_patience(folder, large, std::chrono::seconds(20), [] {}),
            "the running instance refuses the hand-over on " + folder.string());

  // A request that does not read as one is refused too; a proper one is taken.
  const fs::path socket = folder / "instance.sock";
  for (const std::string_view strange : {"{", "[]", R"({"arguments":[1],"cwd":"/"})"})
    EXPECT_EQ(answer_to(connect_to(socket), strange), "refused") << strange;
  const std::string proper = encode_start_request({{"/usr/bin/zarivo"}, "/"});
  const int fd = connect_to(socket);
  EXPECT_EQ(answer_to(fd, proper), "ok");
  ::close(fd);
  // It is delivered after its answer.
  EXPECT_TRUE(zarivo::testing::eventually([&] { return delivered.load() == 1; }));
}

// A later start made by hand that acknowledges: it sends its request with one end of a channel
// and closes its side of the connection. What the instance answered, and the channel's other end,
// on which the start would acknowledge.
struct StartByHand {
  std::string answer;
  int channel = -1;
};
StartByHand start_by_hand(const fs::path& socket, const StartRequest& request) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  StartRequest acknowledging = request;
  acknowledging.acknowledges = true;
  const int fd = connect_to(socket);
  StartByHand start{answer_to(fd, encode_start_request(acknowledging), ends[1]), ends[0]};
  ::close(ends[1]);
  ::close(fd);
  return start;
}

// A guard in `folder` that serves with `limits` and records what it delivers.
struct RecordingInstance {
  std::unique_ptr<InstanceGuard> guard;
  std::mutex mutex;
  std::vector<std::string> delivered;  // each request's last argument

  RecordingInstance(const fs::path& folder, HandOverLimits limits) {
    auto acquired = InstanceGuard::acquire(folder, {});
    EXPECT_TRUE(acquired && *acquired);
    if (!acquired || !*acquired) return;
    guard = std::move(*acquired);
    EXPECT_TRUE(guard->serve(
        [this](StartRequest request) {
          std::lock_guard lock(mutex);
          delivered.push_back(request.arguments.empty() ? "" : request.arguments.back());
        },
        limits));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

TEST(SingleInstance, AStartIsCarriedOutOnlyOnceItAcknowledgedItsOk) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  HandOverLimits limits;
  limits.deadline = std::chrono::milliseconds(500);
  RecordingInstance instance(folder, limits);
  ASSERT_TRUE(instance.guard);
  const fs::path socket = folder / "instance.sock";

  // Starts that were told "ok" but did not acknowledge it: each is dropped, and the instance
  // hangs up on its channel.
  const std::vector<std::pair<std::string, std::string>> unacknowledged = {
      {"closes its channel without a word", ""},
      {"answers something else", "no"},
      {"answers more than the acknowledgement", "ack and more"},
      {"stays silent past the deadline", "<silent>"},
  };
  for (const auto& [what, reply] : unacknowledged) {
    SCOPED_TRACE(what);
    const auto start = start_by_hand(socket, {{"/usr/bin/zarivo", "--autostart", what}, "/"});
    EXPECT_EQ(start.answer, "ok");
    if (reply != "<silent>") {
      EXPECT_EQ(::send(start.channel, reply.data(), reply.size(), MSG_NOSIGNAL),
                ssize_t(reply.size()));
      ::shutdown(start.channel, SHUT_WR);
    }
    EXPECT_TRUE(hung_up(start.channel));
    ::close(start.channel);
  }
  // A request that promises an acknowledgement but brings no channel cannot give one.
  const int without = connect_to(socket);
  EXPECT_EQ(
      answer_to(without, R"({"arguments":["/usr/bin/zarivo"],"cwd":"/","acknowledges":true})"),
      "refused");
  ::close(without);

  // One that acknowledges is carried out, once; so is a start of the form before
  // acknowledgements, at its "ok"; and a start of this program's own.
  const auto acknowledged = start_by_hand(socket, {{"/usr/bin/zarivo", "确认了"}, "/home/王"});
  EXPECT_EQ(acknowledged.answer, "ok");
  EXPECT_EQ(::send(acknowledged.channel, "ack", 3, MSG_NOSIGNAL), 3);
  ::close(acknowledged.channel);
  const int old_form = connect_to(socket);
  EXPECT_EQ(answer_to(old_form, R"({"arguments":["/usr/bin/zarivo","旧的形式"],"cwd":"/"})"), "ok");
  ::close(old_form);
  const auto own = InstanceGuard::acquire(folder, {{"/usr/bin/zarivo", "本程序"}, "/home/王/桌面"});
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(*own) << "handed over";
  ASSERT_TRUE(testing::eventually([&] { return instance.seen().size() >= 3; }));
  EXPECT_EQ(instance.seen(), (std::vector<std::string>{"确认了", "旧的形式", "本程序"}));
}

TEST(SingleInstance, AStartToldOkBeforeTheReadingStopsIsStillCarriedOutOnceAcknowledged) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  HandOverLimits limits;
  limits.deadline = std::chrono::seconds(60);
  limits.max_connections = 2;
  RecordingInstance instance(folder, limits);
  ASSERT_TRUE(instance.guard);
  const fs::path socket = folder / "instance.sock";
  const auto start = start_by_hand(socket, {{"/usr/bin/zarivo", "停之前"}, "/"});
  ASSERT_EQ(start.answer, "ok");
  const int unanswered = connect_to(socket);
  ASSERT_EQ(::send(unanswered, "{", 1, MSG_NOSIGNAL), 1);
  // One connection more than the instance keeps open is closed at once: once it is, the one
  // before it was taken too.
  const int beyond = connect_to(socket);
  EXPECT_TRUE(hung_up(beyond));
  ::close(beyond);

  // The reading stops (as when the program hands over to a new version): the request not yet
  // answered is closed unanswered, while the start told "ok" may still acknowledge.
  std::thread stopping([&] { instance.guard->pause(); });
  EXPECT_TRUE(hung_up(unanswered));
  ::close(unanswered);
  EXPECT_EQ(::send(start.channel, "ack", 3, MSG_NOSIGNAL), 3);
  ::close(start.channel);
  stopping.join();
  EXPECT_EQ(instance.seen(), (std::vector<std::string>{"停之前"}));
}

// Whether process `pid` is blocked in poll (its syscall file names the call it waits in).
bool waits_in_poll(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return static_cast<bool>(file >> call) && (call == SYS_poll || call == SYS_ppoll);
}

TEST(SingleInstance, AStartThatGaveUpWithItsOkUnreadIsNotCarriedOut) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  RecordingInstance instance(folder, {});
  ASSERT_TRUE(instance.guard);
  const fs::path socket = folder / "instance.sock";
  // The instance reads no start for a while (as while it hands over): a start sends its request
  // and waits for the answer in poll, where it is stopped.
  instance.guard->pause();
  constexpr auto kLimit = std::chrono::seconds(5);
  const pid_t start = ::fork();
  ASSERT_GE(start, 0);
  if (start == 0) {
    const auto acquired = InstanceGuard::acquire(folder, {{"/usr/bin/zarivo", "放弃了"}, "/"},
                                                 std::chrono::milliseconds(kLimit));
    std::_Exit(!acquired ? 101 : *acquired ? 2 : 0);
  }
  struct Reaped {
    pid_t pid;
    int status() {
      int status = 0;
      if (pid > 0 && ::waitpid(std::exchange(pid, -1), &status, 0) < 0) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Reaped() {
      if (pid > 0) ::kill(pid, SIGKILL);
      (void)status();
    }
  } reaped{start};
  ASSERT_TRUE(testing::eventually([&] { return waits_in_poll(start); }));
  // Its limit, counted from before it connected, has passed by then.
  const auto past_its_limit = std::chrono::steady_clock::now() + kLimit;
  ASSERT_EQ(::kill(start, SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(start), &stopped, WSTOPPED), 0);

  // Its "ok" comes while it is stopped: the start of the form without acknowledgement queued
  // after it is answered after it.
  const int after = connect_to(socket);
  ASSERT_TRUE(instance.guard->resume());
  EXPECT_EQ(answer_to(after, R"({"arguments":["/usr/bin/zarivo","在它之后"],"cwd":"/"})"), "ok");
  ::close(after);
  // Continued past its limit, it finds the answer too late and says the instance does not answer.
  std::this_thread::sleep_until(past_its_limit);
  ASSERT_EQ(::kill(start, SIGCONT), 0);
  EXPECT_EQ(reaped.status(), 101);
  // So it is not carried out: a start after it is, and only the two that were told "ok" in time.
  const auto last = InstanceGuard::acquire(folder, {{"/usr/bin/zarivo", "最后"}, "/"});
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(*last);
  ASSERT_TRUE(testing::eventually([&] { return instance.seen().size() >= 2; }));
  EXPECT_EQ(instance.seen(), (std::vector<std::string>{"在它之后", "最后"}));
}

TEST(SingleInstance, AStartHandsOverToAnInstanceThatWaitsForNoAcknowledgement) {
  testing::TempDir root;
  const fs::path folder = root / "guard";
  // An instance of the kind before acknowledgements: it reads a request until the start closes
  // its side, answers "ok" and hangs up, leaving the channel unread.
  const int lock = hold_guard_lock(folder);
  ASSERT_GE(lock, 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string received;
  std::thread old_instance([&] {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 60000) != 1) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<size_t>(got));
    }
    (void)::send(fd, "ok", 2, MSG_NOSIGNAL);
    ::close(fd);
  });
  const StartRequest mine{{"/usr/bin/zarivo", "--autostart", "国际新闻"}, "/home/王/桌面"};
  const auto handed = InstanceGuard::acquire(folder, mine);
  old_instance.join();
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(*handed) << "handed over";
  // It reads the request as it reads any: the acknowledgement's mark is one key more.
  const auto read = decode_start_request(received);
  ASSERT_TRUE(read) << received;
  EXPECT_EQ(read->arguments, mine.arguments);
  EXPECT_EQ(read->cwd, mine.cwd);
  EXPECT_TRUE(read->acknowledges);
  ::close(listener);
  ::close(lock);
}

TEST(MainQueue, KeepsOrderAnswersQueriesAndFailsThemOnceClosed) {
  MainQueue queue;
  std::vector<int> order;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) queue.post([&order, i] { order.push_back(i); });
    // Waits for the main thread, which runs the loop below.
    EXPECT_EQ(queue.query<int>([&] { return Result<int>(static_cast<int>(order.size())); }),
              Result<int>(3));
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // On the main thread a query runs at once.
  EXPECT_EQ(queue.query<int>([] { return Result<int>(7); }), Result<int>(7));
  std::thread late([&] {
    EXPECT_EQ(queue.query<int>([] { return Result<int>(1); }), Result<int>(fail(kLoopEndedText)));
  });
  // Queued before the close or refused after it: the query fails either way, it never hangs.
  queue.close();
  late.join();
}

}  // namespace
}  // namespace zarivo::host
