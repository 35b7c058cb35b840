#pragma once

#include "utils/error.h"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

// The desktop clipboard. The toolkit serves the clipboard from its main loop, so every set
// operation is handed to the thread running that loop and waited for; without such a loop the
// operations fail with "clipboard unavailable" and copy nothing.
namespace tesvani::native_bridge::clipboard {

//! Declares that the calling thread initialised the toolkit and runs the default main loop (the
//! shell's thread, after its display opened). Call on that thread.
void attach();
//! Undoes `attach`; later operations fail with "clipboard unavailable".
void detach();

//! Puts `text` on the clipboard. Any thread; blocks until the loop has done it.
utils::Result<void> set_text(const std::string& text);
//! Puts the picture decoded from the file at `path` on the clipboard. Fails with "decode …"
//! (`is_decode_failure`) when the file does not decode, else as `set_text`.
utils::Result<void> set_image_file(const std::string& path);
//! Puts `paths` on the clipboard as a file list (URI list, file-manager copy and plain text).
utils::Result<void> set_files(const std::vector<std::string>& paths);

//! Whether a failure of `set_image_file` was the decoding of the file.
bool is_decode_failure(const utils::Error& error);

//! For programs without the shell: initialises the toolkit on the calling thread, attaches, and
//! runs the default main loop until `stop` is requested; `ready` runs on that thread once the
//! clipboard is served. Fails when there is no display.
utils::Result<void> run_own_loop(std::stop_token stop, const std::function<void()>& ready);

}  // namespace tesvani::native_bridge::clipboard
