#pragma once

#include "utils/error.h"
#include "utils/export_option.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Photo export into ZIP archives.
namespace tesvani::utils::export_ {

//! A file that could not be exported, and why.
struct Failure {
    std::string file;
    std::string reason;
};

//! What the caller of an export may ask for and learn beside its result.
struct Watch {
    //! Asked before each file, while a picture waits for its share of the budget and while it is
    //! encoded, on the exporting thread: true ends the export with the error STOPPED.
    std::function<bool()> stop;
    //! Receives each file that went in as it is although the options asked to re-encode it, and
    //! why.
    std::vector<Failure>* unconverted = nullptr;
};

//! The error of an export that its `Watch::stop` ended.
constexpr std::string_view STOPPED = "the export was stopped: its caller is gone";

//! The memory that the pictures re-encoded by exports hold together. A re-encode takes its share
//! (what `conversion_bytes` counts) before it decodes, and waits, in turn, until the share fits
//! beside those held; a share larger than the whole budget is refused. Any thread.
class MemoryBudget {
public:
    //! A share of the budget, given back when destroyed.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

    private:
        friend class MemoryBudget;
        Share(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit MemoryBudget(std::uint64_t bytes) : budget_(bytes) {}
    //! Waits until `bytes` fit beside the shares held, in the order asked, and takes them; an
    //! error naming both figures when `bytes` exceed the whole budget, STOPPED when `stop` (asked
    //! now and then while waiting, without the lock) says so first.
    Result<Share> take(std::uint64_t bytes, const std::function<bool()>& stop = {});
    std::uint64_t budget();
    //! Bytes held now, and the most held at once since the last reset.
    std::uint64_t held();
    std::uint64_t peak();
    //! Takes waiting now.
    std::size_t waiting();
    //! Sets the budget and forgets the peak; no share may be held. For tests.
    void reset(std::uint64_t bytes);

private:
    void give(std::uint64_t bytes);

    // guards everything below
    std::mutex mutex_;
    std::condition_variable free_;
    std::uint64_t budget_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    // tickets whose takers stopped waiting before their turn
    std::set<std::uint64_t> abandoned_;
};

//! The most bytes that re-encoding `file` into the archive of `copy_files_to_zip` by `option`
//! holds, from its header: the picture decoded at the size it is wanted at where the format
//! allows (else whole), the encoder's copies and output; 0 when the file goes in as it is.
std::uint64_t conversion_bytes(const std::string& file, const ExportOption& option);

//! Writes `destination`/`name`.zip with one top-level entry per readable file, in order:
//! unchanged without options, else resized and re-encoded by them. Entry names are unique
//! ("IMG_1.jpg", "IMG_1 (2).jpg"); an entry holding JPEG bytes is named ".jpg"; only the last
//! path component of `name` is used. Creates the destination when missing; fails with
//! "Destination folder does not exist" when it is not a folder. A file that cannot be read is
//! left out without failing the export. Files are read from disk while the archive is finished
//! (re-encoded pictures from temporary files), so memory stays flat whatever the export's size.
//! A file that nothing would change is copied without being decoded; a picture made smaller is
//! decoded at about its new size where the format allows. With `memory`, each re-encode holds
//! its share of it meanwhile, and a picture the budget refuses fails the export. A picture that
//! cannot be decoded or encoded goes in as it is and is named to `watch.unconverted`.
//! An existing file is never replaced: a taken name becomes "name_1.zip", "name_2.zip" ...
//! Returns the archive's path. Blocks.
Result<std::string> copy_files_to_zip(std::vector<std::string> files, std::string_view name,
                                      const std::filesystem::path& destination,
                                      const std::optional<ExportOption>& option, MemoryBudget* memory = nullptr,
                                      const Watch& watch = {});

//! Copies each file into `destination` (created when missing), re-encoded by the options when
//! given: a file whose picture is unchanged, at quality 100 and with its own extension, is
//! copied byte for byte; bytes that no encoder of the extension made (JPEG) are named ".jpg".
//! A taken name gets "_1", then "_1_2", ...; a file is never overwritten, even by a concurrent
//! export. Each failing file is logged and skipped. Returns the files that failed, with why; a
//! picture that cannot be decoded or encoded is copied as it is and named to `unconverted`.
//! Blocks.
std::vector<Failure> copy_files_to_dir(const std::vector<std::string>& files,
                                       const std::filesystem::path& destination,
                                       const std::optional<ExportOption>& option,
                                       std::vector<Failure>* unconverted = nullptr);

//! `name` made safe as one file name: its last path component, "export" when none is left.
std::string archive_base_name(std::string_view name);

//! `name`, or "stem (k).ext" with the first k from 2 that `taken` does not hold yet.
std::string unique_entry_name(const std::string& name, const std::vector<std::string>& taken);

}  // namespace tesvani::utils::export_
