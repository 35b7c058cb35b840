/*
 * Computes short hex hashes by chaining: the size is hashed with a fixed seed, and each result
 * then seeds the hash of the next piece, first the path text if wanted, then the content. Files go
 * through hash_file and memory blocks through quick_hash; both must pick the same pieces in the
 * same order, or equal bytes would get different content hashes.
 */
#include "utils/hash.h"

#include <t1ha/t1ha.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tesvani::utils::hash {
namespace {

// Every hash starts from this seed, so a new value changes all of them.
constexpr std::uint64_t FIRST_SEED = 42;

// Bytes are laid out most significant first whatever the machine's own order: 258 becomes six
// zeros, then 1 and 2.
std::uint64_t hash_size(std::uint64_t size) {
    std::array<std::uint8_t, 8> block{};
    for (int i = 7; i >= 0; --i) {
        block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size & 0xFF);
        size >>= 8;
    }
    return t1ha::t1ha0(block.data(), block.size(), FIRST_SEED);
}

// Reads errno, so it must be called before anything else can overwrite it.
Error errno_error(std::string step) {
    return Error(std::error_code(errno, std::generic_category()).message()).context(std::move(step));
}

// Owns the descriptor and closes it on every return path; not copyable, since two owners would
// close it twice. A negative value is allowed and left alone.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly buffer.size() bytes at offset; a file that ends early is an error.
Result<void> read_exactly(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // pread may return fewer bytes than asked, so each round goes on from done.
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(fmt::format("read {} bytes at {}", buffer.size(), offset));
        }
        if (n == 0) {
            return Error("unexpected end of file")
                .context(fmt::format("read {} bytes at {}", buffer.size(), offset));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

// Reads everything the file holds now; it may have changed since its size was taken.
Result<std::vector<std::uint8_t>> read_to_end(int fd, std::uint64_t expected_size) {
    // The spare byte lets the end be seen without growing: 10 expected bytes fill 10 of 11, and
    // the next read returns 0. It also keeps the doubling below from starting at 0.
    std::vector<std::uint8_t> content(expected_size + 1);
    std::size_t done = 0;
    while (true) {
        // A read into a full buffer would ask for 0 bytes and return 0, which looks like the end
        // of the file.
        if (done == content.size()) content.resize(content.size() * 2);
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("read");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

}  // namespace

QuickFileHash to_hex(std::uint64_t value) { return fmt::format("{:016X}", value); }

namespace {

// The size seeds the hash; the path text (when given) and the content follow.
Result<QuickFileHash> hash_file(const std::filesystem::path& path, bool with_path) {
    const std::string text = path.generic_string();
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return Error(ec.message()).context(fmt::format("hash {}", text));

    std::uint64_t h = hash_size(size);
    if (with_path) h = t1ha::t1ha0(text.data(), text.size(), h);

    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_error("open").context(fmt::format("hash {}", text));

    if (size <= WHOLE_CONTENT_LIMIT) {
        auto content = read_to_end(fd.get(), size);
        if (!content) return std::move(content).error().context(fmt::format("hash {}", text));
        h = t1ha::t1ha0(content->data(), content->size(), h);
        return to_hex(h);
    }

    std::vector<std::uint8_t> chunk(CHUNK_SIZE);
    // WHOLE_CONTENT_LIMIT is twice CHUNK_SIZE, so the chunks never overlap and the subtraction
    // cannot wrap: a file of 300000 bytes is read at 0 and 168928.
    for (const std::uint64_t offset : {std::uint64_t{0}, size - CHUNK_SIZE}) {
        if (auto r = read_exactly(fd.get(), chunk, offset); !r) {
            return std::move(r).error().context(fmt::format("hash {}", text));
        }
        h = t1ha::t1ha0(chunk.data(), chunk.size(), h);
    }
    return to_hex(h);
}

}  // namespace

Result<QuickFileHash> quick_file_hash(const std::filesystem::path& path) { return hash_file(path, true); }

Result<QuickFileHash> quick_content_hash(const std::filesystem::path& path) { return hash_file(path, false); }

QuickFileHash quick_hash(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = hash_size(bytes.size());
    if (bytes.size() <= WHOLE_CONTENT_LIMIT) {
        h = t1ha::t1ha0(bytes.data(), bytes.size(), h);
    } else {
        h = t1ha::t1ha0(bytes.data(), CHUNK_SIZE, h);
        h = t1ha::t1ha0(bytes.data() + bytes.size() - CHUNK_SIZE, CHUNK_SIZE, h);
    }
    return to_hex(h);
}

}  // namespace tesvani::utils::hash
