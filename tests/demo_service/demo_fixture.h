#pragma once
// A test with the demo service on 127.0.0.1, its wall clock moved by the test, and a runtime and
// an HTTP client of the program to reach it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "demo_service/demo_service.h"
#include "fetcher/http_client.h"
#include "fetcher/service.h"
#include "runtime/runtime.h"

namespace zarivo::testing {

// What the main page subscribes to for a catalogue channel: its feed address
// "<...>/feeds/<id>.json" in the source form "<...>/channel/<id>".
inline std::string source_address(std::string feed_url) {
  feed_url.replace(feed_url.find("/feeds/"), 7, "/channel/");
  return feed_url.substr(0, feed_url.size() - 5);
}

class DemoServiceTest : public ::testing::Test {
 protected:
  // 2025-06-01 08:00:00 in the service's local time (UTC+8).
  static constexpr std::chrono::sys_seconds kStart{std::chrono::seconds(1748736000)};
  static constexpr std::chrono::seconds kInterval{180};

  void SetUp() override {
    demo::DemoOptions options;
    options.new_item_interval = kInterval;
    options.clock = [this] {
      return demo::TimePoint(kStart + std::chrono::seconds(elapsed_.load()));
    };
    auto started = demo::DemoService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }

  // Points the program's two service endpoints and the maker's site at the demo.
  void use_service_endpoints() {
    set_service_endpoints(
        {service->cdn_endpoint(), service->direct_endpoint(), service->site_url()});
  }

  void advance(std::chrono::seconds by) { elapsed_ += by.count(); }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // GET of `path` on the content-delivery endpoint (or of a whole address); fails the test when no
  // answer arrives or its body does not read.
  http::HttpResponse get(const std::string& path, http::Headers headers = {}) {
    const std::string url = path.starts_with("/") ? service->cdn_endpoint() + path : path;
    auto response = run(client.get(url, std::move(headers)));
    EXPECT_TRUE(response) << url << ": " << response.error();
    if (!response) return {};
    EXPECT_FALSE(response->body_error) << url;
    return std::move(*response);
  }

  std::string login_token() {
    const std::string body = R"({"client_id":")" + service->account().client_id +
                             R"(","device":"windows_client","phone":")" + service->account().phone +
                             R"("})";
    auto response = run(client.post(service->cdn_endpoint() + "/admin/api/user/login",
                                    {{"Content-Type", "application/json"}}, body));
    EXPECT_TRUE(response && response->status == 200);
    const auto answer = nlohmann::json::parse(response ? response->body : "", nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
    return answer.is_object() ? answer.value("token", "") : "";
  }

  std::atomic<long long> elapsed_{0};  // seconds since kStart; outlives the service
  std::unique_ptr<demo::DemoService> service;
  runtime::Runtime runtime{2};  // destroyed before the service
  http::HttpClient client = *http::build_http_client(std::chrono::seconds(60));
};

}  // namespace zarivo::testing
