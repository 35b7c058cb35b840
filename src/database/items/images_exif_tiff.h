#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Edits a TIFF structure (the EXIF block of a JPEG, or a whole TIFF file) in place: only the
// entries of the edited tags change, and every byte that another entry, a maker note or a
// thumbnail points at stays where it is.
namespace tesvani::database::items::images::tiff {

enum class Dir { ifd0, exif, gps };

constexpr std::uint16_t BYTE = 1;
constexpr std::uint16_t ASCII = 2;
constexpr std::uint16_t LONG = 4;
constexpr std::uint16_t RATIONAL = 5;

//! One tag to put into a directory, or to take out of it.
struct TagChange {
    Dir dir = Dir::ifd0;
    std::uint16_t tag = 0;
    std::uint16_t type = BYTE;
    //! The value of a BYTE or ASCII tag as stored (a text with its terminating zero).
    std::vector<std::uint8_t> bytes;
    //! The value of a LONG or RATIONAL tag: the numbers, numerator before denominator.
    std::vector<std::uint32_t> words;
    bool remove = false;
};

//! The block with the changes made. A value that fits the room of the value it replaces is
//! written there (the rest of the room zeroed); a larger one, and a directory that gains an
//! entry, go after the end of the block, with only the entry (or directory pointer) that leads
//! to them changed. A missing EXIF or GPS directory is added. Fails, leaving nothing changed,
//! when the block's directories do not read or the result would exceed `max_size` bytes.
utils::Result<std::string> edit(std::string block, const std::vector<TagChange>& changes,
                                std::size_t max_size);

//! A little-endian TIFF header followed by an IFD0 without entries.
std::string empty_block();

//! The stored bytes of a tag's value in a directory; none when the directory or tag is absent.
std::optional<std::string> value_of(std::string_view block, Dir dir, std::uint16_t tag);

//! Every entry of the three directories as "dir:tag type count value-bytes", for checking
//! that an edit left the other entries as they were; none when the block does not read.
std::optional<std::vector<std::string>> entries_of(std::string_view block);

}  // namespace tesvani::database::items::images::tiff
