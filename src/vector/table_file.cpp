/*
 * Builds vector tables directly in memory-mapped files and reads them back through the same
 * layout. Writers and reader both get their section offsets from layout_of, so a change there
 * changes the file format. Staged::write_parts fills a new temporary file in one go, while Filling
 * takes matrix rows first through place and the header, ids and hashes last in finish. Both paths,
 * like open, end in Table::over, which checks the mapped bytes and points a Table into them. The
 * shared Mapping keeps those bytes alive for every copy of the Table, and nothing appears under
 * the final name until Staged::commit.
 */
#include "vector/table_file.h"

#include "utils/parallel.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::vector::table_file {
namespace {

namespace fs = std::filesystem;

constexpr char MAGIC[8] = {'T', 'S', 'V', 'N', 'V', 'T', 'B', 'L'};
// Table::over accepts exactly this number and converts nothing, so a change to Header or to the
// section order needs a new one.
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t HEADER_BYTES = 64;
// Largest accepted dimension; a header beyond it is damage, not a model.
constexpr std::uint32_t MAX_DIMENSION = 1U << 16;
// Rows per chunk when the sections are filled side by side: about 1.5 MB of 768-value rows.
constexpr std::size_t FILL_ROWS = 512;

// Copied to and from the file byte for byte, so field order, field widths and the machine's byte
// order are all part of the format.
struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t dimension;
    std::uint64_t rows;
    // Kept only for the caller: it is not compared with rows, which may be smaller when source
    // rows were skipped.
    std::uint64_t source_rows;
    std::uint64_t hash_bytes;
    char reserved[24];
};
// The fields add up to 8 + 4 + 4 + 8 + 8 + 8 + 24 = 64 bytes without padding. The ids start at
// HEADER_BYTES, so a larger struct would overlap them.
static_assert(sizeof(Header) == HEADER_BYTES);

// Rounds up to the next multiple of `to`: align(76, 8) is 83 / 8 * 8 = 80, and 80 itself stays 80.
constexpr std::uint64_t align(std::uint64_t offset, std::uint64_t to) {
    return (offset + to - 1) / to * to;
}

// Section offsets of a file; the matrix starts on a 64-byte boundary for aligned loads.
struct Layout {
    std::uint64_t ids = 0, offsets = 0, hashes = 0, norms = 0, matrix = 0, total = 0;
};

// With 3 rows, dimension 2 and 5 hash bytes: ids at 64, offsets at align(76, 8) = 80, hashes at 80
// + 8 * 4 = 112, norms at align(117, 64) = 128, matrix at align(140, 64) = 192, total 216. There
// is one more offset than rows, so the last hash has an end too.
std::optional<Layout> layout_of(std::uint64_t rows, std::uint32_t dimension, std::uint64_t hash_bytes) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 50;
    // Dividing the limit instead of multiplying the rows keeps the test itself from overflowing.
    // Past it, 8 * rows * (dimension + 1) is at most 2^50, so none of the sums below can wrap,
    // even for counts read from a damaged header.
    if (rows > limit / 8 / (std::uint64_t{dimension} + 1) || hash_bytes > limit) return std::nullopt;
    Layout l;
    l.ids = HEADER_BYTES;
    l.offsets = align(l.ids + 4 * rows, 8);
    l.hashes = l.offsets + 8 * (rows + 1);
    l.norms = align(l.hashes + hash_bytes, 64);
    l.matrix = align(l.norms + 4 * rows, 64);
    l.total = l.matrix + 4 * rows * dimension;
    return l;
}

// Reads errno, so it must be called before any other system call can overwrite the failed one's
// code.
utils::Error errno_error(std::string step) {
    return utils::Error(std::error_code(errno, std::generic_category()).message()).context(std::move(step));
}

// Owns one descriptor and closes it at the end of the scope; copying is off because two owners
// would close it twice. A mapping made from the descriptor outlives the close.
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

// Tells apart the temporary files this process makes for the same table; the process id in the
// name does so between processes.
std::atomic<std::uint64_t> TEMPORARY_COUNTER{0};
constexpr std::string_view TEMPORARY_MARK = ".tmp-";

}  // namespace

// Unmaps when the last shared_ptr to it goes. Pointers and string views taken from a Table are
// therefore valid only while some copy of that Table exists.
struct Mapping {
    void* address = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (address != nullptr) ::munmap(address, size);
    }
};

// The section pointers stay null and there is no mapping, so the per-row accessors must not be
// called on it.
Table Table::empty(std::uint32_t dimension) {
    Table table;
    table.dimension_ = dimension;
    return table;
}

std::int32_t Table::id(std::size_t row) const { return ids_[row]; }

// Offsets {0, 3, 5} give row 1 the 2 bytes from 3 on. The row is not checked against rows();
// Table::over has made sure that the offsets of valid rows stay inside the hash section.
std::string_view Table::hash(std::size_t row) const {
    return {hash_bytes_ + hash_offsets_[row], hash_offsets_[row + 1] - hash_offsets_[row]};
}

utils::Result<Table> open(const fs::path& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return errno_error(fmt::format("open {}", path.string()));
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error(fmt::format("read {}", path.string()));
    // Opening a directory for reading succeeds, so the kind of file has to be tested separately.
    if (!S_ISREG(st.st_mode)) return utils::Error(fmt::format("{} is not a file", path.string()));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Table::over copies a whole header out of the mapping before it knows anything else, so that
    // many bytes must exist.
    if (size < HEADER_BYTES) return utils::Error(fmt::format("{} is shorter than a table header", path.string()));

    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) return errno_error(fmt::format("map {}", path.string()));
    auto mapping = std::make_shared<Mapping>();
    mapping->address = address;
    mapping->size = size;
    return Table::over(path, std::move(mapping));
}

utils::Result<Table> Table::over(const fs::path& path, std::shared_ptr<const Mapping> mapping) {
    const std::uint64_t size = mapping->size;
    Header header{};
    std::memcpy(&header, mapping->address, sizeof header);
    if (std::memcmp(header.magic, MAGIC, sizeof MAGIC) != 0) {
        return utils::Error(fmt::format("{} is not a vector table", path.string()));
    }
    if (header.version != VERSION) {
        return utils::Error(fmt::format("{} has table version {}, expected {}", path.string(), header.version, VERSION));
    }
    if (header.dimension == 0 || header.dimension > MAX_DIMENSION) {
        return utils::Error(fmt::format("{} has dimension {}", path.string(), header.dimension));
    }
    const auto layout = layout_of(header.rows, header.dimension, header.hash_bytes);
    // The size must match exactly: a truncated file and one with extra bytes both fail here,
    // before any section pointer is formed.
    if (!layout || layout->total != size) {
        return utils::Error(fmt::format("{} is {} bytes, its header describes another size", path.string(), size));
    }
    const char* base = static_cast<const char*>(mapping->address);
    Table table;
    table.dimension_ = header.dimension;
    table.rows_ = static_cast<std::size_t>(header.rows);
    table.source_rows_ = header.source_rows;
    table.ids_ = reinterpret_cast<const std::int32_t*>(base + layout->ids);
    table.hash_offsets_ = reinterpret_cast<const std::uint64_t*>(base + layout->offsets);
    table.hash_bytes_ = base + layout->hashes;
    table.norms_ = reinterpret_cast<const float*>(base + layout->norms);
    table.matrix_ = reinterpret_cast<const float*>(base + layout->matrix);
    // A first offset of 0, a last one equal to the hash bytes and no step backwards in between
    // together prove that every hash lies within its section.
    if (table.hash_offsets_[0] != 0 || table.hash_offsets_[table.rows_] != header.hash_bytes) {
        return utils::Error(fmt::format("{} has damaged hash offsets", path.string()));
    }
    for (std::size_t i = 0; i < table.rows_; ++i) {
        if (table.hash_offsets_[i] > table.hash_offsets_[i + 1]) {
            return utils::Error(fmt::format("{} has damaged hash offsets", path.string()));
        }
    }
    // Without rows the matrix offset equals the file size, so the pointer would point just past
    // the mapping.
    if (table.rows_ == 0) table.matrix_ = nullptr;
    table.mapping_ = std::move(mapping);
    return table;
}
utils::Result<Staged> Staged::write(const fs::path& path, std::uint32_t dimension, const Columns& columns,
                                    std::uint64_t source_rows) {
    const ColumnsView whole(columns);
    return write_parts(path, dimension, std::span<const ColumnsView>(&whole, 1), source_rows);
}

namespace {

// A new temporary file beside `path` of `total` bytes, mapped for writing. The table keeps
// this mapping: unmapping 300 MB of just-written pages only to map them again would cost the
// rebuild, and a search then finds the rows mapped.
struct NewFile {
    fs::path temporary;
    std::shared_ptr<Mapping> mapping;
};

utils::Result<NewFile> map_new_file(const fs::path& path, std::uint64_t total) {
    NewFile out;
    out.temporary =
        path.parent_path() / fmt::format("{}{}{}-{}", path.filename().string(), TEMPORARY_MARK,
                                         ::getpid(), TEMPORARY_COUNTER.fetch_add(1));
    // The user's alone, as the data folder is.
    const int raw = ::open(out.temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) return errno_error(fmt::format("create {}", out.temporary.string()));
    Fd fd(raw);
    // The error is built before the file is removed, because the removal may change errno.
    auto failed = [&](std::string step) {
        std::error_code ignored;
        utils::Error error = errno_error(std::move(step));
        fs::remove(out.temporary, ignored);
        return error;
    };
    // The blocks are reserved up front: a full disk is then an error here, not a fault while
    // the mapping is filled. Without fallocate the size alone is set; the gaps read as zeros,
    // which is what the padding is.
    if (::fallocate(fd.get(), 0, 0, static_cast<off_t>(total)) != 0) {
        if (errno != EOPNOTSUPP)
            return failed(fmt::format("reserve {} bytes for {}", total, out.temporary.string()));
        if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
            return failed(fmt::format("size {}", out.temporary.string()));
        }
    }
    // One thread's write() of a large matrix is bound by the page-cache copy; through a shared
    // mapping every thread fills its own rows.
    void* address = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return failed(fmt::format("map {}", out.temporary.string()));
    out.mapping = std::make_shared<Mapping>();
    out.mapping->address = address;
    out.mapping->size = total;
    return out;
}

// The header, ids, hash offsets and hash bytes of the rows of `parts`.
void put_keys(char* base, const Layout& layout, std::uint32_t dimension, std::uint64_t rows,
              std::uint64_t hash_bytes, std::uint64_t source_rows,
              std::span<const ColumnsView> parts) {
    // Zeroed first, so the reserved bytes are written as zeros.
    Header header{};
    std::memcpy(header.magic, MAGIC, sizeof MAGIC);
    header.version = VERSION;
    header.dimension = dimension;
    header.rows = rows;
    header.source_rows = source_rows;
    header.hash_bytes = hash_bytes;
    std::memcpy(base, &header, sizeof header);
    auto* ids = reinterpret_cast<std::int32_t*>(base + layout.ids);
    auto* offsets = reinterpret_cast<std::uint64_t*>(base + layout.offsets);
    char* hashes = base + layout.hashes;
    // Each offset is the end of the hash before it: "ab" and "cde" give 0, 2, 5. The row runs on
    // across parts, and each part must have as many hashes as ids, which both callers check first.
    offsets[0] = 0;
    std::size_t row = 0;
    for (const ColumnsView& part : parts) {
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (!part.ids.empty()) std::memcpy(ids + row, part.ids.data(), 4 * part.ids.size());
        for (const auto& hash : part.hashes) {
            std::memcpy(hashes + offsets[row], hash.data(), hash.size());
            offsets[row + 1] = offsets[row] + hash.size();
            ++row;
        }
    }
}

// Table rows [first, first + n): their matrix rows from `values` and their norms.
void put_rows(char* base, const Layout& layout, std::uint32_t dimension, std::uint64_t first,
              const float* values, std::size_t n) {
    auto* norms = reinterpret_cast<float*>(base + layout.norms);
    for (std::size_t i = 0; i < n; ++i) {
        // Summed in double and narrowed only after the root: the row {3, 4} gives 25 and the norm
        // 5. Calls for disjoint rows touch disjoint norms and matrix bytes, so they can run side
        // by side.
        double sum = 0;
        const float* v = values + i * dimension;
        for (std::uint32_t c = 0; c < dimension; ++c) sum += double(v[c]) * double(v[c]);
        norms[first + i] = static_cast<float>(std::sqrt(sum));
    }
    if (n > 0) {
        std::memcpy(base + layout.matrix + 4 * first * dimension, values,
                    4 * n * std::size_t{dimension});
    }
}

}  // namespace

utils::Result<Staged> Staged::write_parts(const fs::path& path, std::uint32_t dimension,
                                          std::span<const ColumnsView> parts,
                                          std::uint64_t source_rows) {
    // first_row[k]: the table row of part k's first row; the last entry is the row count.
    std::vector<std::uint64_t> first_row(parts.size() + 1, 0);
    std::uint64_t hash_bytes = 0;
    bool fits = dimension > 0 && dimension <= MAX_DIMENSION;
    // Stops at the first part that does not fit, before any file is created. Parts of 2, 0 and 3
    // rows give first_row {0, 2, 2, 5}.
    for (std::size_t k = 0; fits && k < parts.size(); ++k) {
        const ColumnsView& part = parts[k];
        fits = part.hashes.size() == part.ids.size() &&
               part.matrix.size() == part.ids.size() * dimension;
        first_row[k + 1] = first_row[k] + part.ids.size();
        for (const auto& hash : part.hashes) hash_bytes += hash.size();
    }
    if (!fits) {
        return utils::Error(fmt::format("columns of {} do not fit dimension {}",
                                        path.filename().string(), dimension));
    }
    const std::uint64_t rows = first_row.back();
    const auto layout = layout_of(rows, dimension, hash_bytes);
    if (!layout)
        return utils::Error(fmt::format("{} would be too large", path.filename().string()));
    auto file = map_new_file(path, layout->total);
    if (!file) return std::move(file).error();
    // Takes over the temporary file before it is filled, so each early return below removes it.
    Staged staged(file->temporary, path, Table::empty(dimension));
    char* base = static_cast<char*>(file->mapping->address);
    put_keys(base, *layout, dimension, rows, hash_bytes, source_rows, parts);
    utils::parallel::for_each_chunk(rows, FILL_ROWS, [&](std::size_t begin, std::size_t end) {
        // Finds the last part starting at or before `begin`. With first_row {0, 2, 2, 5} and begin
        // 2 that is part 2, so the empty part 1 is passed over.
        std::size_t k = static_cast<std::size_t>(
            std::upper_bound(first_row.begin(), first_row.end(), begin) - first_row.begin() - 1);
        // A chunk may span parts: with parts of 300 and 400 rows, rows [0, 512) are 300 from the
        // first and 212 from the second. An empty part on the way copies nothing and only advances
        // k.
        for (std::size_t r = begin; r < end; ++k) {
            const std::size_t from = r - first_row[k];
            const std::size_t to = std::min<std::uint64_t>(end, first_row[k + 1]) - first_row[k];
            put_rows(base, *layout, dimension, r, parts[k].matrix.data() + from * dimension,
                     to - from);
            r += to - from;
        }
    });

    // Must come after the filling, since it checks the offsets and header just written.
    auto table = Table::over(file->temporary, std::move(file->mapping));
    if (!table) return std::move(table).error();
    staged.table_ = std::move(*table);
    return staged;
}

utils::Result<Filling> Filling::start(const fs::path& path, std::uint32_t dimension,
                                      std::uint64_t rows, std::uint64_t hash_bytes) {
    // Tested here because place divides by the dimension.
    if (dimension == 0 || dimension > MAX_DIMENSION) {
        return utils::Error(fmt::format("columns of {} do not fit dimension {}",
                                        path.filename().string(), dimension));
    }
    const auto layout = layout_of(rows, dimension, hash_bytes);
    if (!layout)
        return utils::Error(fmt::format("{} would be too large", path.filename().string()));
    auto file = map_new_file(path, layout->total);
    if (!file) return std::move(file).error();
    Filling filling(Staged(file->temporary, path, Table::empty(dimension)));
    filling.mapping_ = std::move(file->mapping);
    filling.dimension_ = dimension;
    filling.rows_ = rows;
    filling.hash_bytes_ = hash_bytes;
    return filling;
}

bool Filling::place(std::uint64_t first, std::span<const float> values) {
    const std::size_t n = values.size() / dimension_;
    // Testing `first` before subtracting keeps rows_ - first from wrapping. With 10 planned rows
    // and first 8, 2 rows fit and 3 do not.
    if (first > rows_ || n > rows_ - first) return false;
    const auto layout = layout_of(rows_, dimension_, hash_bytes_);
    put_rows(static_cast<char*>(mapping_->address), *layout, dimension_, first, values.data(), n);
    return true;
}

// All place calls must have returned before this, as it gives up the mapping they write to.
utils::Result<Staged> Filling::finish(const fs::path& path, std::span<const ColumnsView> parts,
                                      std::uint64_t source_rows) && {
    std::uint64_t rows = 0, hash_bytes = 0;
    bool placed = true;
    for (const ColumnsView& part : parts) {
        if (part.hashes.size() != part.ids.size()) {
            return utils::Error(fmt::format("columns of {} do not fit dimension {}",
                                            path.filename().string(), dimension_));
        }
        placed = placed && part.matrix.empty();
        rows += part.ids.size();
        for (const auto& hash : part.hashes) hash_bytes += hash.size();
    }
    const auto layout = layout_of(rows_, dimension_, hash_bytes_);
    const char* base = static_cast<const char*>(mapping_->address);
    // Equal counts mean equal section offsets, so the placed rows already lie where the final
    // layout wants them. The header is written only now; until then the file does not begin with
    // MAGIC.
    if (placed && rows == rows_ && hash_bytes == hash_bytes_ && path == staged_.path_) {
        put_keys(static_cast<char*>(mapping_->address), *layout, dimension_, rows, hash_bytes,
                 source_rows, parts);
        auto table = Table::over(staged_.temporary_, std::move(mapping_));
        if (!table) return std::move(table).error();
        staged_.table_ = std::move(*table);
        return std::move(staged_);
    }
    // Rows were skipped or the source changed since it was counted: the sections lie elsewhere,
    // so the rows are written again into a file of their own layout.
    std::vector<ColumnsView> whole(parts.begin(), parts.end());
    // Counts the rows of all parts, including those that bring their own matrix. After a part of 4
    // given rows, a placed part of 3 is read from planned rows 4 to 6, so rows must have been
    // placed at their position in the whole sequence.
    std::uint64_t at = 0;
    for (ColumnsView& part : whole) {
        if (part.matrix.empty() && !part.ids.empty()) {
            if (at + part.ids.size() > rows_) {
                return utils::Error(fmt::format("rows of {} were neither placed nor given",
                                                path.filename().string()));
            }
            part.matrix = std::span<const float>(
                reinterpret_cast<const float*>(base + layout->matrix) + at * dimension_,
                part.ids.size() * dimension_);
        }
        at += part.ids.size();
    }
    // Copies out of the old mapping, which lives as long as this Filling; its staged_ then removes
    // the old temporary file.
    return Staged::write_parts(path, dimension_, whole, source_rows);
}

// Hands over the duty to remove the file. If `other` stayed pending, its destructor would delete
// the file the new object still has to rename.
Staged::Staged(Staged&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      path_(std::move(other.path_)),
      table_(std::move(other.table_)),
      pending_(std::exchange(other.pending_, false)) {}

// Only the name is removed: copies of the table keep reading through their mapping. The error is
// dropped because a destructor has nobody to report it to.
Staged::~Staged() {
    if (!pending_) return;
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

utils::Result<void> Staged::commit() {
    // Both names are in one folder, so the rename replaces the old file in a single step. On
    // failure pending_ stays true and the destructor cleans up.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return errno_error(fmt::format("replace {}", path_.string()));
    }
    pending_ = false;
    return {};
}

bool is_left_over(std::string_view file_name) {
    const std::size_t mark = file_name.find(TEMPORARY_MARK);
    if (mark == std::string_view::npos) return false;
    // The closing dash ends the process id: for process 123, ".tmp-123-0" is its own, while
    // ".tmp-1234-0" belongs to another.
    const std::string own = fmt::format("{}{}-", TEMPORARY_MARK, ::getpid());
    return file_name.compare(mark, own.size(), own) != 0;
}

}  // namespace tesvani::vector::table_file
