#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tesvani::server {

//! A request body kept in an unnamed temporary file rather than in memory. The file has no name
//! on disk, so it disappears with its descriptor, also when the process is killed. Move-only.
class BodyFile {
public:
    //! Creates the unnamed file in `folder` (made when missing). Blocks on the file system.
    static utils::Result<BodyFile> create(const std::filesystem::path& folder);

    BodyFile(BodyFile&& other) noexcept;
    BodyFile& operator=(BodyFile&& other) noexcept;
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile();

    //! The descriptor, open for reading and writing; owned by this object.
    int fd() const { return fd_; }
    //! Maps the written file for reading; `bytes` is valid from then on while this object lives.
    utils::Result<void> map();
    //! The mapped bytes; empty before `map` or for an empty file.
    std::string_view bytes() const;

private:
    explicit BodyFile(int fd) : fd_(fd) {}
    void reset();

    int fd_ = -1;
    void* mapped_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace tesvani::server
