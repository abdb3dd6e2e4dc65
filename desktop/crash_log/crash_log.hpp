#pragma once
// The desktop's crash log, gui-crash.log beside config.json: one record appended for every panic
// on any thread, before the panic is printed. It only grows; clearing the sensitive data deletes
// it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "platform/panic.hpp"

namespace quillmox::desktop::crash_log {

inline constexpr const char* kCrashLogName = "gui-crash.log";

// The directory of config.json joined with "gui-crash.log"; none when that path cannot be
// determined or has no parent.
std::optional<std::filesystem::path> crash_log_path(const base::EnvLookup& env = base::process_env);

// "[{unix}] panic at {file}:{line}: {message}\n{backtrace}\n\n".
std::string crash_record(const platform::PanicInfo& info, std::int64_t unix_seconds);

// Appends one record with one write to a file opened 0600 for appending, creating the
// directory first. Every failure is swallowed: no record, nothing thrown.
void write_crash_record(const platform::PanicInfo& info) noexcept;

// Installs the hook that writes the record and then calls the hook installed before it, once.
void install_crash_hook();

}  // namespace quillmox::desktop::crash_log
