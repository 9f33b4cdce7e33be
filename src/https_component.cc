#include "https_component.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "https_client.h"
#include "log.h"

namespace agent {
namespace {

using SetInfoFunction = decltype(&SetInfo);
using PostFunction = decltype(&PostToVelmar);
using PostReportingFunction = decltype(&PostToVelmarReporting);

// The component in a shared library that is opened only when first configured, so
// that an agent that never configures it never maps libcurl and its TLS stack.
// The library is never closed: posting threads may outlive every owner.
class LoadedHttpsComponent final : public HttpsComponent {
 public:
  explicit LoadedHttpsComponent(std::string library_path) : library_path_(std::move(library_path)) {}

  bool set_info(const std::string& ip, int port, const std::string& work_dir) override {
    SetInfoFunction set_info_function = nullptr;
    {
      std::lock_guard<std::mutex> lock(load_mutex_);
      if (!load()) return false;
      set_info_function = set_info_;
    }
    return set_info_function(ip.c_str(), port, work_dir.c_str());
  }

  bool post(const std::string& url, const std::string& data) override {
    const PostFunction post_function = post_.load(std::memory_order_acquire);
    if (post_function == nullptr) return false;
    return post_function(url.c_str(), data.c_str());
  }

  PostOutcome post_reporting(const std::string& url, const std::string& data) override {
    const PostReportingFunction post_function = post_reporting_.load(std::memory_order_acquire);
    // A component without it tells no more than whether a post was accepted.
    if (post_function == nullptr) return HttpsComponent::post_reporting(url, data);
    VelmarPostResult result{};
    PostOutcome outcome;
    outcome.accepted = post_function(url.c_str(), data.c_str(), &result);
    outcome.http_status = result.http_status;
    outcome.may_have_arrived = result.may_have_arrived != 0;
    outcome.error = result.error;
    return outcome;
  }

  // The component serialises posts itself.
  bool thread_safe() const override { return true; }

 private:
  // REQUIRES: load_mutex_ held.
  bool load() {
    if (set_info_ != nullptr) return true;
    void* library = ::dlopen(library_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = ::dlerror();
      LOG_WARNING("Cannot load the HTTPS client component: %s", error != nullptr ? error : library_path_);
      return false;
    }
    auto set_info_function = reinterpret_cast<SetInfoFunction>(::dlsym(library, "SetInfo"));
    auto post_function = reinterpret_cast<PostFunction>(::dlsym(library, "PostToVelmar"));
    if (set_info_function == nullptr || post_function == nullptr) {
      LOG_WARNING("The HTTPS client component %s lacks SetInfo or PostToVelmar.", library_path_);
      ::dlclose(library);
      return false;
    }
    set_info_ = set_info_function;
    post_reporting_.store(reinterpret_cast<PostReportingFunction>(::dlsym(library, "PostToVelmarReporting")),
                          std::memory_order_release);
    post_.store(post_function, std::memory_order_release);
    return true;
  }

  const std::string library_path_;
  std::mutex load_mutex_;
  SetInfoFunction set_info_ = nullptr;  // guarded by load_mutex_
  // Read without the lock by the posting threads.
  std::atomic<PostFunction> post_{nullptr};
  std::atomic<PostReportingFunction> post_reporting_{nullptr};
};

}  // namespace

std::unique_ptr<HttpsComponent> make_loaded_https_component(const std::string& library_path) {
  return std::make_unique<LoadedHttpsComponent>(library_path);
}

std::string https_component_path(const std::string& root_dir) { return root_dir + "/lib/libhttps_client.so"; }

}  // namespace agent
