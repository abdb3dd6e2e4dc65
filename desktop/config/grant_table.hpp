#pragma once
// The shell operations the page may call ("plugin:{namespace}|{operation}"), each with the grants
// that admit it. Fixed at build time; nothing is denied explicitly, and an operation that is not
// listed is refused. The program's own commands are not shell operations and are not listed.
#include <algorithm>
#include <span>
#include <string_view>

namespace quillmox::desktop::config {

// Which pages a grant covers: the page served from the program's own files, or remote pages
// (which no grant here uses).
enum class ExecutionContext { kLocal, kRemote };

// One grant: the context and the window-label pattern (a glob) it admits. No grant has web view
// patterns or a scope.
struct OperationGrant {
  ExecutionContext context;
  std::string_view window_pattern;
};

struct GrantEntry {
  std::string_view operation;
  std::span<const OperationGrant> grants;
};

// All granted operations, sorted by operation text.
std::span<const GrantEntry> granted_operations();

// The entry of `operation` compared byte for byte, or null.
const GrantEntry* find_granted_operation(std::string_view operation);

}  // namespace quillmox::desktop::config
