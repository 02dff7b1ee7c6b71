// A PipeWire video stream as a capture mechanism: one consumer of one video node, run on the
// session's capture thread. The thread runs the stream's own PipeWire loop; buffers are shared
// memory (memfd or plain memory, never DMA-BUF), in BGRx, BGRA, RGBx or RGBA, and are read only
// when pacing takes a frame. The newest buffer is held until the session's next tick, so a picture
// that arrived early is still delivered once its interval is over.
#pragma once

#include "screen/seams.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvra {

// `remoteFd` is a socket already connected to a PipeWire daemon (the desktop portal's restricted
// remote) and is owned by the stream from here on; -1 connects to the user's own daemon. `node` is
// the id of the video node to consume. Called on the capture thread; throws CaptureError when the
// daemon cannot be reached or refuses the stream. The stream's end (the producer went away, the
// portal revoked it, the daemon closed the connection) is the item-closed event.
std::unique_ptr<CaptureStream> openPipeWireCapture(int remoteFd, std::uint32_t node,
                                                   std::chrono::milliseconds interval);

} // namespace kelvra
