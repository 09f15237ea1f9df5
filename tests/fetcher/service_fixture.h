#pragma once
// A test with the fake picture service on 127.0.0.1 and a runtime to await requests on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "fetcher/http_client.h"
#include "fetcher/service.h"
#include "picture_service/picture_service.h"
#include "runtime/runtime.h"

namespace zarivo::testing {

class ServiceTest : public ::testing::Test {
 protected:
  using Listener = picture_service::Listener;

  void SetUp() override {
    auto started = picture_service::PictureService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  Result<http::HttpResponse> get(const http::HttpClient& client, std::string url,
                                 http::Headers headers = {}) {
    return run(client.get(std::move(url), std::move(headers)));
  }

  // Points the program's two service endpoints at the `cdn` and `direct` listeners and the maker's
  // site at `other`.
  void use_service_endpoints() {
    set_service_endpoints({service->base_url(Listener::cdn), service->base_url(Listener::direct),
                           service->base_url(Listener::other)});
  }

  std::string url(std::string_view path, Listener listener = Listener::cdn) const {
    return service->url(listener, path);
  }

  std::unique_ptr<picture_service::PictureService> service;
  runtime::Runtime runtime{2};  // destroyed before the service
};

}  // namespace zarivo::testing
