#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The vector store's table files: one file per table holding a header (magic, version,
// dimension, rows), the row ids, the hash texts, the row norms and one contiguous row-major
// float matrix. Files are written whole to a temporary name and renamed; an open table maps its
// file read-only, so replacing the file never disturbs a reader.
namespace tesvani::vector::table_file {

//! File name suffix of a table: "<name>.table".
inline constexpr std::string_view SUFFIX = ".table";

//! The column lists of one table, in row order. `matrix` holds rows x dimension floats.
struct Columns {
    std::vector<std::int32_t> ids;
    std::vector<std::string> hashes;
    std::vector<float> matrix;

    std::size_t rows() const { return ids.size(); }
};

//! A run of consecutive rows handed to the writer, borrowed for the write only.
struct ColumnsView {
    std::span<const std::int32_t> ids;
    std::span<const std::string> hashes;
    std::span<const float> matrix;

    ColumnsView() = default;
    explicit ColumnsView(const Columns& columns)
        : ids(columns.ids), hashes(columns.hashes), matrix(columns.matrix) {}
};

struct Mapping;
class Filling;

//! An open table: an immutable snapshot, cheap to copy, safe to read from any thread.
class Table {
public:
    //! A table without rows (a new table, or one whose file could not be read).
    static Table empty(std::uint32_t dimension);

    std::uint32_t dimension() const { return dimension_; }
    std::size_t rows() const { return rows_; }
    //! The number of database rows the table was built from, skipped ones included.
    std::uint64_t source_rows() const { return source_rows_; }
    std::int32_t id(std::size_t row) const;
    //! The row ids, `rows()` of them; null when there are no rows.
    const std::int32_t* ids() const { return ids_; }
    std::string_view hash(std::size_t row) const;
    //! The rows x dimension matrix; null when there are no rows.
    const float* matrix() const { return matrix_; }
    //! The Euclidean norm of each row.
    const float* norms() const { return norms_; }
    //! One row of the matrix.
    const float* row(std::size_t row) const { return matrix_ + row * dimension_; }

private:
    friend utils::Result<Table> open(const std::filesystem::path& path);
    friend class Staged;
    friend class Filling;
    // Checks the sections of the mapped file `path` and builds the table over them.
    static utils::Result<Table> over(const std::filesystem::path& path,
                                     std::shared_ptr<const Mapping> mapping);

    std::shared_ptr<const Mapping> mapping_;
    std::uint32_t dimension_ = 0;
    std::size_t rows_ = 0;
    std::uint64_t source_rows_ = 0;
    const std::int32_t* ids_ = nullptr;
    const std::uint64_t* hash_offsets_ = nullptr;
    const char* hash_bytes_ = nullptr;
    const float* norms_ = nullptr;
    const float* matrix_ = nullptr;
};

//! Maps and checks a table file. Fails on a file that is missing, truncated, of another
//! format or version, or whose sections do not add up.
utils::Result<Table> open(const std::filesystem::path& path);

//! A table written to a temporary file beside its final name and already mapped. `commit`
//! renames it into place; dropped uncommitted, the temporary file is removed.
class Staged {
public:
    //! Writes `columns` (every row exactly `dimension` floats) for the table file `path`.
    static utils::Result<Staged> write(const std::filesystem::path& path, std::uint32_t dimension,
                                       const Columns& columns, std::uint64_t source_rows);
    //! As above, for the rows of `parts` one after the other. The sections are filled side by
    //! side on the data-parallel pool; the bytes are those of one `Columns` with the same rows.
    static utils::Result<Staged> write_parts(const std::filesystem::path& path,
                                             std::uint32_t dimension,
                                             std::span<const ColumnsView> parts,
                                             std::uint64_t source_rows);
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&&) = delete;
    ~Staged();

    //! Renames the temporary file to the final name; the table stays usable either way.
    utils::Result<void> commit();
    const Table& table() const { return table_; }

private:
    friend class Filling;
    Staged(std::filesystem::path temporary, std::filesystem::path path, Table table)
        : temporary_(std::move(temporary)), path_(std::move(path)), table_(std::move(table)) {}
    std::filesystem::path temporary_;
    std::filesystem::path path_;
    Table table_;
    bool pending_ = true;
};

//! A table file filled while its rows are still being read, laid out for a row count and hash
//! bytes known beforehand (a count of the source): matrix rows are placed as soon as their table
//! row is known, from any thread.
class Filling {
public:
    //! Creates the temporary file of a table of `rows` rows whose hashes take `hash_bytes`.
    static utils::Result<Filling> start(const std::filesystem::path& path, std::uint32_t dimension,
                                        std::uint64_t rows, std::uint64_t hash_bytes);

    //! Copies the matrix rows `values` to the table rows from `first` on and sets their norms;
    //! false (nothing copied) when they lie beyond the planned rows. Threads place disjoint rows.
    bool place(std::uint64_t first, std::span<const float> values);

    //! The table file `path` of the rows of `parts`, where a part with an empty matrix has its
    //! rows placed. When the rows, hash bytes and path are as planned, the file is finished in
    //! place; otherwise (rows skipped, the source changed) the rows are written anew.
    utils::Result<Staged> finish(const std::filesystem::path& path,
                                 std::span<const ColumnsView> parts, std::uint64_t source_rows) &&;

private:
    explicit Filling(Staged staged) : staged_(std::move(staged)) {}
    Staged staged_;
    std::shared_ptr<Mapping> mapping_;
    std::uint32_t dimension_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t hash_bytes_ = 0;
};

//! Whether a file name is a temporary table file of another process: one left by a write that
//! never finished (this process's own may be in the middle of one).
bool is_left_over(std::string_view file_name);

}  // namespace tesvani::vector::table_file
