#pragma once
// What the network commands reach and how long they wait: the deployment's values, which tests
// replace with their own servers and shorter limits.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "desktop/config/deployment_settings.hpp"

namespace quillmox::desktop::commands {

struct NetworkSettings {
  // The relay check: the whole request, redirects included.
  std::chrono::milliseconds relay_check_timeout{3000};
  // Each manifest request.
  std::chrono::milliseconds manifest_timeout{8000};
  // Health answers and manifests above this are a body error: the relay address is whatever the
  // user typed, and its server must not make us buffer without bound.
  std::size_t body_cap = 1 << 20;
  // Links the page may open: these hosts, or exactly the repository page on the code-hosting site.
  std::vector<std::string> site_hosts{config::kMakerSiteHosts.begin(),
                                      config::kMakerSiteHosts.end()};
  std::string code_hosting_site{config::kCodeHostingSite};
  std::string repository_page{config::kRepositoryPage};
  // The Android update manifest, asked in this order.
  std::vector<std::string> android_manifest_urls = deployed_android_manifest_urls();

  static std::vector<std::string> deployed_android_manifest_urls() {
    std::vector<std::string> urls;
    for (std::string_view host : config::kUpdateHosts) {
      urls.push_back("https://" + std::string(host) +
                     std::string(config::kAndroidUpdateManifestPath));
    }
    return urls;
  }
};

}  // namespace quillmox::desktop::commands
