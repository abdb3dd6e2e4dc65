#pragma once
// How a wait that reports its cancellation as a value ended (cancellation.hpp).

namespace quillmox::platform {

enum class WaitEnd { kDone, kCancelled };

}  // namespace quillmox::platform
