#pragma once
// The shell's tests run against the headless backend, the win32 stand-in with its files in a
// temporary folder, a temporary data folder and a runtime of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetcher/service.h"
#include "model/channel_item.h"
#include "platform/host/headless_app.h"
#include "runtime/runtime.h"
#include "shell/command_table.h"
#include "state/app_state.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo::testing {

// Items as the service publishes them: long Chinese headlines, a dozen designers, three stories
// with two pictures each.
inline ItemList news_items() {
  const std::vector<std::string> designers = {"林晓岚", "周墨",   "陈一苇", "王青禾",
                                              "赵星野", "孙若溪", "李慕白", "吴清秋",
                                              "郑听雨", "冯远山", "许南风", "何子衿"};
  const std::vector<std::string> titles = {
      "长江流域迎来今年首场大范围降雨，沿岸多地启动防汛四级应急响应并加强巡查",
      "国产大型邮轮完成首次远海试航，标志着我国船舶工业迈入新阶段的重要一步",
      "新一代气象卫星成功发射入轨，将为台风和强对流天气预报提供更精细的数据",
      "全国秋粮收购进度过半，多地粮食部门加强仓储调度确保颗粒归仓优质优价",
      "城市更新行动持续推进，老旧小区加装电梯和适老化改造惠及数十万户居民家庭",
      "高原铁路隧道全线贯通，建设者历时六年攻克高寒缺氧与复杂地质等多重难题"};
  ItemList items;
  for (size_t i = 0; i < 12; ++i) {
    ChannelItem item;
    item.uuid = "item-" + std::to_string(i);
    item.designer = designers[i];
    item.news_title = titles[i / 2];
    item.news_content = titles[i / 2] + "。记者从相关部门获悉，各项工作正有序开展。";
    item.news_url = "https://news.example/story/" + std::to_string(i / 2);
    item.publish_time = "2026-12-1" + std::to_string(i % 10) + "T08:00:00+08:00";
    item.image_url = "/img/" + std::to_string(i) + ".png";
    item.image_title = "第" + std::to_string(i + 1) + "幅：" + titles[i / 2].substr(0, 30);
    item.image_content = "由 " + designers[i] + " 绘制";
    item.aspect_ratio = "16:9";
    items.push_back(item);
  }
  return items;
}

// True as soon as `done()` holds; false after a minute without it.
template <class Predicate>
bool wait_for(Predicate done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    // Nothing leaves the machine: a body that makes a request meets a closed port.
    set_service_endpoints({"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"});
    app_.set_runtime(&runtime_);
    app_.managed_state().manage(tooltip_);
    app_.managed_state().manage(news_tooltip_);
    app_.managed_state().manage(state_);
  }

  // One page call through the builder's command handler, made on this thread (the main thread).
  std::shared_ptr<host::RecordingResponder> call(const std::string& command,
                                                 const std::string& args = "{}") {
    auto responder = std::make_shared<host::RecordingResponder>();
    shell::handle_command(app_, {"main", command, args, responder});
    return responder;
  }
  // The reply of a call, waited for (task commands reply later).
  host::RecordingResponder::Reply reply(const std::string& command,
                                        const std::string& args = "{}") {
    auto responder = call(command, args);
    auto settled = responder->wait();
    if (!settled) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    EXPECT_EQ(responder->settle_calls(), 1) << command;
    return *settled;
  }

  std::filesystem::path data_folder() const { return data_.path() / "com.zarivo.app"; }

  PlatformFiles platform_files_;
  TempDir data_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<TooltipState> tooltip_ = std::make_shared<TooltipState>();
  std::shared_ptr<NewsTooltipState> news_tooltip_ = std::make_shared<NewsTooltipState>();
  host::HeadlessApp app_{data_.path() / "com.zarivo.app"};
  // Last, so that it stops (dropping pending tasks) before what they use goes away.
  runtime::Runtime runtime_{2};
};

}  // namespace zarivo::testing
