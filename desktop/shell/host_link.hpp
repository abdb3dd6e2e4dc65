#pragma once
// Threads that outlive any call (a session's output pump, its listeners) emit through a link
// rather than the host itself: whoever owns the host cuts the link before the host goes, and
// emits after the cut are dropped instead of reaching a destroyed host.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell {

class HostLink {
 public:
  explicit HostLink(ShellHost& host) noexcept : host_(&host) {}
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Emits concurrently with other emits; nothing once the link is cut.
  void emit(std::string_view event, std::string payload_json) const {
    std::shared_lock lock(mutex_);
    if (host_ != nullptr) host_->emit(event, std::move(payload_json));
  }
  // Waits for the emits in progress, so the host may go as soon as this returns.
  void cut() noexcept {
    std::unique_lock lock(mutex_);
    host_ = nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  ShellHost* host_;
};

}  // namespace quillmox::desktop::shell
