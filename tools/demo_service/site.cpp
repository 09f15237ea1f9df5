/*
 * Builds the text the demo serves as the maker's site: the about manifest and its three Markdown
 * pages, the update manifest as JSON, and an HTML page for each news story. about_pages pairs each
 * body with its path under kAboutFolder and a content type. update_manifest points each package at
 * origin plus kDownloadsFolder, the same path at which update_site serves that package's bytes.
 */
#include "demo_service/site.h"

#include <nlohmann/json.hpp>

namespace zarivo::demo {
namespace {

constexpr std::string_view kMarkdown = "text/markdown; charset=utf-8";

std::string about_text(std::string_view site_url) {
  // The link text is the URL without its scheme and the "://" after it.
  std::string domain(site_url.substr(site_url.find("://") + 3));
  return "# zarivo\n\n"
         "AI 壁纸桌面客户端，实时画出新闻热点壁纸，让桌面每一刻都充满新意。\n\n"
         "- 官网：[" +
         domain + "](" + std::string(site_url) +
         ")\n"
         "- 服务：本机的演示服务 `zarivo-demo-service`，无需联网\n"
         "- 版本：0.3.7";
}

constexpr std::string_view kGuide =
    "# 使用指南\n\n"
    "## 订阅频道\n\n"
    "打开「发现」，点选一个频道即可订阅。客户端按设置的间隔拉取订阅源，下载图片后自动更换壁纸。\n\n"
    "## VIP 频道\n\n"
    "「VIP 专享」里的频道需要登录。演示服务启动时会打印一组客户号和手机号"
    "（`ZARIVO_DEMO_CLIENT_ID` 与 `ZARIVO_DEMO_PHONE`），在 VIP 面板填入即可。\n\n"
    "## 景深\n\n"
    "在设置里打开景深后，每张图片都会附带一张深度图，桌面会随鼠标产生立体的视差。\n\n"
    "## Subscribing, in short\n\n"
    "Pick a channel under Discover. New pictures arrive on the refresh interval you set; the "
    "wallpaper switches by the strategy you chose.";

constexpr std::string_view kDemoNotes =
    "# 演示服务\n\n"
    "这是一台在本机运行的演示服务，提供五个频道（其中一个为 VIP 频道）。每个频道开始时有十二张"
    "作品，覆盖四个新闻故事，每个故事由三位设计师各画一张；之后每隔几分钟，每个频道都会发布一张"
    "新作品。\n\n"
    "所有图片和深度图都是服务启动后现场绘制的风景：天空、日月、山脊或城市天际线，以及水面、"
    "原野或发光的网格。\n\n"
    "## About this service\n\n"
    "Everything here is generated on this machine: no picture, text or account leaves it. "
    "Stop the service with Ctrl+C.";

}  // namespace

std::vector<SitePage> about_pages(std::string_view site_url) {
  const std::string folder(kAboutFolder);
  return {
      {folder + "/about.json",
       R"([{"title":"关于","file":"about.md"},{"title":"使用指南","file":"guide.md"},)"
       R"({"title":"演示服务","file":"demo.md"}])",
       "application/json"},
      {folder + "/about.md", about_text(site_url), std::string(kMarkdown)},
      {folder + "/guide.md", std::string(kGuide), std::string(kMarkdown)},
      {folder + "/demo.md", std::string(kDemoNotes), std::string(kMarkdown)},
  };
}

// The notes of the update the demo offers.
constexpr std::string_view kUpdateNotes =
    "本次更新：\n"
    "• 深度浮雕图层新增视差灵敏度调节，鼠标移动时的立体效果更细腻\n"
    "• 时间轴控制器按新闻故事分组，悬停提示出现得更快\n"
    "• 修复多显示器环境下新闻小组件位置错乱的问题\n"
    "• 修复 VIP 登录过期后频道列表不刷新的问题\n"
    "• 更新包均附带 minisign 签名，安装前自动校验";
constexpr std::string_view kUpdateDate = "2025-06-01T10:00:00+08:00";

std::string update_manifest(std::string_view version, const std::vector<UpdatePackage>& packages,
                            std::string_view origin) {
  // ordered_json keeps keys in insertion order, so the fields appear as written. A second package
  // with an already used platform replaces the first.
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const UpdatePackage& package : packages) {
    platforms[package.platform] = {
        {"url", std::string(origin) + std::string(kDownloadsFolder) + "/" + package.file_name},
        {"size", package.size},
        {"signature", package.signature}};
  }
  return nlohmann::ordered_json{{"version", version},
                                {"notes", kUpdateNotes},
                                {"pub_date", kUpdateDate},
                                {"platforms", std::move(platforms)}}
      .dump(2);
}

std::string news_page(const Story& story) {
  // Escapes the four characters that could end the text or an attribute. Every other byte,
  // including multi-byte UTF-8, passes through as is.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  // Escaped once and used in both the title and the heading.
  const std::string title = escaped(story.news_title);
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + escaped(story.news_content) +
         "</p></body></html>\n";
}

}  // namespace zarivo::demo
