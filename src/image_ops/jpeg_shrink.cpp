#include "image_ops/jpeg_shrink.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace tesvani::image_ops::jpeg_shrink {
namespace {

// libjpeg takes its fast entropy path only while several blocks' worth of bytes are buffered; a
// buffer of a few KiB (what stream readers give it) keeps it on the slow path much of the time.
constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr int ICC_MARKER = JPEG_APP0 + 2;
constexpr const char ICC_SIGNATURE[] = "ICC_PROFILE";

struct Source {
    jpeg_source_mgr manager{};
    int fd = -1;
    int read_errno = 0;
    std::vector<JOCTET> buffer;
};

struct Failure {
    jpeg_error_mgr manager{};
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

}  // namespace

struct Reader::State {
    jpeg_decompress_struct info{};
    Failure failure;
    Source source;
    bool created = false;
    ~State() {
        if (created) jpeg_destroy_decompress(&info);
        if (source.fd >= 0) ::close(source.fd);
    }
};

namespace {

// The end of the data: libjpeg is handed an end-of-image marker and a warning, which fails the decode.
const JOCTET END_OF_IMAGE[] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}

// Bytes in memory were handed over whole: asked for more, a source without a file has none.
boolean fill_input_buffer(j_decompress_ptr info) {
    auto* source = reinterpret_cast<Source*>(info->src);
    ssize_t n = 0;
    while (source->fd >= 0) {
        n = ::read(source->fd, source->buffer.data(), source->buffer.size());
        if (n >= 0 || errno != EINTR) break;
    }
    if (n <= 0) {
        if (n < 0) source->read_errno = errno;
        WARNMS(info, JWRN_JPEG_EOF);
        source->manager.next_input_byte = END_OF_IMAGE;
        source->manager.bytes_in_buffer = sizeof END_OF_IMAGE;
        return TRUE;
    }
    source->manager.next_input_byte = source->buffer.data();
    source->manager.bytes_in_buffer = static_cast<std::size_t>(n);
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<Source*>(info->src);
    if (count <= 0) return;
    while (count > static_cast<long>(source->manager.bytes_in_buffer)) {
        count -= static_cast<long>(source->manager.bytes_in_buffer);
        fill_input_buffer(info);
    }
    source->manager.next_input_byte += count;
    source->manager.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void term_source(j_decompress_ptr) {}

[[noreturn]] void error_exit(j_common_ptr info) {
    auto* failure = reinterpret_cast<Failure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Warnings are let pass as libvips lets them (a stray byte before a marker decodes as before),
// up to its bound: the hundredth fails, as a file that damaged costs more than it shows. The end
// of the data fails at once: a truncated photo must fail, never come out half grey.
constexpr long WARNING_LIMIT = 100;

void emit_message(j_common_ptr info, int level) {
    if (level >= 0) return;
    if (info->err->msg_code == JWRN_JPEG_EOF || ++info->err->num_warnings >= WARNING_LIMIT) error_exit(info);
}

bool has_icc_profile(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == ICC_MARKER && marker->data_length >= sizeof ICC_SIGNATURE &&
            std::memcmp(marker->data, ICC_SIGNATURE, sizeof ICC_SIGNATURE) == 0) {
            return true;
        }
    }
    return false;
}

// Every libjpeg call that can fail jumps back here; nothing with a destructor lives in these frames.
bool read_header(Reader::State& state) {
    if (setjmp(state.failure.jump) != 0) return false;
    jpeg_create_decompress(&state.info);
    state.created = true;
    state.info.src = &state.source.manager;
    jpeg_save_markers(&state.info, ICC_MARKER, 0xFFFF);
    jpeg_read_header(&state.info, TRUE);
    return true;
}

// Starts the decode and checks libjpeg's output size against the one the rows were sized for,
// before libjpeg writes a row. Called only from a frame that set the jump.
bool start(Reader::State& state, std::uint32_t shrink, std::uint32_t width, std::uint32_t height,
           std::size_t row_bytes) {
    jpeg_decompress_struct& info = state.info;
    info.scale_num = 1;
    info.scale_denom = shrink;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height != height ||
        std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components) != row_bytes) {
        jpeg_abort_decompress(&info);
        std::snprintf(state.failure.message, sizeof state.failure.message, "%s",
                      "the decoder gave another size than its header promised");
        return false;
    }
    return true;
}

bool decode_rows(Reader::State& state, std::uint32_t shrink, JSAMPLE* pixels, std::uint32_t width,
                 std::uint32_t height, std::size_t row_bytes) {
    if (setjmp(state.failure.jump) != 0) return false;
    if (!start(state, shrink, width, height, row_bytes)) return false;
    jpeg_decompress_struct& info = state.info;
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[4];
        for (int i = 0; i < 4; ++i) rows[i] = pixels + (info.output_scanline + static_cast<JDIMENSION>(i)) * row_bytes;
        const JDIMENSION left = info.output_height - info.output_scanline;
        jpeg_read_scanlines(&info, rows, left < 4 ? left : 4);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// Rows of a strip: few enough to stay in the cache while they are handed on.
constexpr int STRIP_ROWS = 16;

bool decode_each_row(Reader::State& state, JSAMPLE* strip, std::size_t row_bytes,
                     const std::function<void(const std::uint8_t*)>& row) {
    if (setjmp(state.failure.jump) != 0) return false;
    if (!start(state, 1, state.info.image_width, state.info.image_height, row_bytes)) return false;
    jpeg_decompress_struct& info = state.info;
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[STRIP_ROWS];
        for (int i = 0; i < STRIP_ROWS; ++i) rows[i] = strip + static_cast<std::size_t>(i) * row_bytes;
        const JDIMENSION got = jpeg_read_scanlines(&info, rows, STRIP_ROWS);
        for (JDIMENSION i = 0; i < got; ++i) row(rows[i]);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// What made libjpeg stop: the file's read error, else libjpeg's own message.
utils::Error failure_of(const Reader::State& state) {
    if (state.source.read_errno != 0) return utils::Error(std::strerror(state.source.read_errno));
    return utils::Error(state.failure.message);
}

std::uint32_t reduced(std::uint32_t side, std::uint32_t shrink) { return (side + shrink - 1) / shrink; }

}  // namespace

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::uint32_t Reader::width() const { return state_->info.image_width; }
std::uint32_t Reader::height() const { return state_->info.image_height; }

PixelLayout Reader::layout() const { return state_->info.num_components == 1 ? PixelLayout::L8 : PixelLayout::Rgb8; }

utils::Result<std::optional<Reader>> Reader::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->source.fd < 0) return utils::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
    state->source.buffer.resize(READ_SIZE);
    return from_header(std::move(state), false);
}

utils::Result<std::optional<Reader>> Reader::open_bytes(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->source.manager.next_input_byte = bytes.data();
    state->source.manager.bytes_in_buffer = bytes.size();
    return from_header(std::move(state), true);
}

utils::Result<std::optional<Reader>> Reader::from_header(std::unique_ptr<State> state, bool take_profiled) {
    state->source.manager.init_source = init_source;
    state->source.manager.fill_input_buffer = fill_input_buffer;
    state->source.manager.skip_input_data = skip_input_data;
    state->source.manager.resync_to_restart = jpeg_resync_to_restart;
    state->source.manager.term_source = term_source;
    state->info.err = jpeg_std_error(&state->failure.manager);
    state->failure.manager.error_exit = error_exit;
    state->failure.manager.emit_message = emit_message;
    if (!read_header(*state)) return failure_of(*state);
    const jpeg_decompress_struct& info = state->info;
    const bool plain_colour = (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) ||
                              (info.num_components == 3 &&
                               (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB));
    if (!plain_colour || info.data_precision != 8 || (!take_profiled && has_icc_profile(info))) {
        return std::optional<Reader>{};
    }
    return std::optional<Reader>(Reader(std::move(state)));
}

utils::Result<Image> Reader::decode(std::uint32_t shrink) {
    Image image;
    image.width = reduced(width(), shrink);
    image.height = reduced(height(), shrink);
    image.layout = layout();
    const bool grey = image.layout == PixelLayout::L8;
    const std::size_t row_bytes = std::size_t{image.width} * (grey ? 1 : 3);
    // Four rows of slack: libjpeg is asked for up to four at a time.
    image.data.resize(row_bytes * (image.height + 4));
    if (!decode_rows(*state_, shrink, image.data.data(), image.width, image.height, row_bytes)) {
        return failure_of(*state_);
    }
    image.data.resize(row_bytes * image.height);
    return image;
}

utils::Result<void> Reader::each_row(const std::function<void(const std::uint8_t*)>& row) {
    const std::size_t row_bytes = std::size_t{width()} * channel_count(layout());
    std::vector<JSAMPLE> strip(row_bytes * STRIP_ROWS);
    if (!decode_each_row(*state_, strip.data(), row_bytes, row)) {
        return failure_of(*state_);
    }
    return utils::ok();
}

}  // namespace tesvani::image_ops::jpeg_shrink
