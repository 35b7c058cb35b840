#pragma once

namespace tesvani::image_ops {

//! Frees the buffers libvips keeps for the calling thread between pictures and gives freed heap
//! back to the system: a thread that decoded a large picture otherwise holds its buffers while it
//! waits for the next one.
void release_thread_memory();

}  // namespace tesvani::image_ops
