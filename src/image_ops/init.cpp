#include "image_ops/init.h"
#include "image_ops/thread_memory.h"

#include "image_meta/exif.h"

#include <exiv2/exiv2.hpp>
#include <vips/vips8>
// After vips8: this header leans on the types it brings.
#include <vips/vector.h>

#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <string>

namespace tesvani::image_ops {
namespace {

// The reader's handler is process-wide; a collector is per thread, so one file's warnings never
// land in another file's list.
thread_local std::vector<std::string>* exif_collector = nullptr;

// The EXIF reader reports damaged fields it skipped; each becomes one warning line.
void exif_warning(int level, const char* message) {
    if (level < Exiv2::LogMsg::warn) return;
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (exif_collector != nullptr) exif_collector->push_back(text);
    const std::string_view subject = image_meta::exif::warning_subject();
    if (subject.empty()) {
        std::fprintf(stderr, "Warning: %s\n", text.c_str());
    } else {
        std::fprintf(stderr, "Warning: %.*s: %s\n", static_cast<int>(subject.size()), subject.data(), text.c_str());
    }
}

}  // namespace

ExifWarnings::ExifWarnings() : outer_(exif_collector) { exif_collector = &messages_; }

ExifWarnings::~ExifWarnings() { exif_collector = outer_; }

bool ExifWarnings::listening() const {
    return Exiv2::LogMsg::handler() == &exif_warning &&
           Exiv2::LogMsg::level() <= Exiv2::LogMsg::warn;
}

utils::Result<void> init() {
    static std::once_flag once;
    static bool vips_ok = false;
    std::call_once(once, [] {
        vips_ok = VIPS_INIT("tesvani") == 0;
        // Pipelines here are short-lived; the operation cache would only hold memory.
        vips_cache_set_max(0);
        // Resizes on many threads at once crashed inside the run-time vector code generator
        // (its code memory is freed and merged without a lock); the plain C loops cost nothing
        // measurable at the sizes resized here.
        vips_vector_set_enabled(FALSE);
        Exiv2::XmpParser::initialize();
        // HEIC and HEIF keep their EXIF block in the container the reader leaves off by default.
        Exiv2::enableBMFF(true);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
        Exiv2::LogMsg::setHandler(exif_warning);
    });
    if (!vips_ok) {
        std::string text = vips_error_buffer();
        vips_error_clear();
        return utils::Error(std::move(text)).context("start libvips");
    }
    return utils::ok();
}

void release_thread_memory() {
    // libvips makes the buffers again when the thread next uses it.
    vips_thread_shutdown();
    ::malloc_trim(0);
}

}  // namespace tesvani::image_ops
