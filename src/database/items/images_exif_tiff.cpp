/*
 * Applies a list of tag changes to a TIFF block held in a string, and reads entries back out of
 * such a block. `edit` first checks that the directories it finds can be parsed, then lets an
 * `Editor` change the EXIF and GPS directories, and IFD0 last, because a directory that moved
 * passes its new offset up as a pointer change. The block is only overwritten with runs of equal
 * length or extended at its end, so offsets taken earlier stay valid. The byte order is read from
 * the header and carried by a `Bytes` object through the reads and writes.
 */
#include "database/items/images_exif_tiff.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>

namespace tesvani::database::items::images::tiff {
namespace {

constexpr std::uint16_t EXIF_POINTER = 0x8769;
constexpr std::uint16_t GPS_POINTER = 0x8825;
// More entries than any camera writes; a count above it is a broken directory.
constexpr std::size_t MAX_ENTRIES = 2000;

// Bytes per item of a TIFF field type; 0 marks an unknown type, for which `value_of` gives no
// value. `put` divides by this size, so a change must carry a type listed here.
std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// Reads and writes integers in the block's byte order. Nothing here checks bounds: the caller
// makes sure that the two or four bytes at `at` exist.
class Bytes {
public:
    explicit Bytes(bool little) : little_(little) {}
    std::uint16_t u16(std::string_view b, std::size_t at) const {
        // The cast to unsigned char comes first because plain char may be signed, and a byte such
        // as 0xFF would then widen to 0xFFFF.
        const auto x = static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]));
        const auto y = static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 1]));
        return little_ ? static_cast<std::uint16_t>(x | (y << 8)) : static_cast<std::uint16_t>((x << 8) | y);
    }
    std::uint32_t u32(std::string_view b, std::size_t at) const {
        const std::uint32_t lo = u16(b, at);
        const std::uint32_t hi = u16(b, at + 2);
        // `u16` has already ordered the bytes inside each half, so only the halves are left to
        // order: big-endian 00 00 00 08 gives lo 0 and hi 8, joined as 8.
        return little_ ? lo | (hi << 16) : (lo << 16) | hi;
    }
    void put16(std::string& b, std::size_t at, std::uint16_t v) const {
        b[at] = static_cast<char>(little_ ? v & 0xFF : v >> 8);
        b[at + 1] = static_cast<char>(little_ ? v >> 8 : v & 0xFF);
    }
    void put32(std::string& b, std::size_t at, std::uint32_t v) const {
        put16(b, at + (little_ ? 0 : 2), static_cast<std::uint16_t>(v & 0xFFFF));
        put16(b, at + (little_ ? 2 : 0), static_cast<std::uint16_t>(v >> 16));
    }
    std::string word(std::uint32_t v) const {
        std::string out(4, '\0');
        put32(out, 0, v);
        return out;
    }

private:
    bool little_;
};

// One 12-byte directory entry. A value of more than four bytes lives elsewhere in the block, and
// `value` then holds its offset, still in the block's byte order.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::string value;  // the four bytes of the value field, as stored
};

struct Ifd {
    std::size_t offset = 0;
    std::vector<Entry> entries;
    std::uint32_t next = 0;

    // The result points into `entries`, so adding, erasing or sorting entries makes it stale. With
    // a repeated tag the first entry is found.
    Entry* find(std::uint16_t tag) {
        auto it = std::find_if(entries.begin(), entries.end(), [tag](const Entry& e) { return e.tag == tag; });
        return it == entries.end() ? nullptr : &*it;
    }
    // Stored length: the count, 12 bytes per entry and the next-directory offset, so three entries
    // take 2 + 36 + 4 = 42 bytes.
    std::size_t size() const { return 2 + 12 * entries.size() + 4; }
};

utils::Result<Bytes> byte_order(std::string_view block) {
    if (block.size() < 8) return utils::Error("the EXIF block is too short");
    // The explicit length is needed because the text contains a zero byte, at which a plain
    // literal would end.
    if (block.substr(0, 4) == std::string_view("II*\0", 4)) return Bytes(true);
    if (block.substr(0, 4) == std::string_view("MM\0*", 4)) return Bytes(false);
    return utils::Error("the EXIF block has no TIFF header");
}

utils::Result<Ifd> read_ifd(std::string_view block, const Bytes& order, std::size_t offset) {
    // The header fills the first 8 bytes, so no directory can start below that offset.
    if (offset < 8 || offset + 2 > block.size()) return utils::Error(fmt::format("a directory at {} lies outside the EXIF block", offset));
    const std::size_t n = order.u16(block, offset);
    if (n > MAX_ENTRIES || offset + 2 + 12 * n + 4 > block.size()) {
        return utils::Error(fmt::format("the directory at {} runs past the EXIF block", offset));
    }
    Ifd ifd;
    ifd.offset = offset;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = offset + 2 + 12 * i;
        ifd.entries.push_back({order.u16(block, at), order.u16(block, at + 2), order.u32(block, at + 4),
                               std::string(block.substr(at + 8, 4))});
    }
    ifd.next = order.u32(block, offset + 2 + 12 * n);
    return ifd;
}

std::string serialise(const Ifd& ifd, const Bytes& order) {
    std::string out(ifd.size(), '\0');
    order.put16(out, 0, static_cast<std::uint16_t>(ifd.entries.size()));
    for (std::size_t i = 0; i < ifd.entries.size(); ++i) {
        const Entry& e = ifd.entries[i];
        order.put16(out, 2 + 12 * i, e.tag);
        order.put16(out, 4 + 12 * i, e.type);
        order.put32(out, 6 + 12 * i, e.count);
        out.replace(10 + 12 * i, 4, e.value);
    }
    order.put32(out, 2 + 12 * ifd.entries.size(), ifd.next);
    return out;
}

// Where the directory of a kind sits: none when the block has none.
std::optional<std::size_t> dir_offset(std::string_view block, const Bytes& order, Dir dir) {
    // The offset is handed out as read from the block; `read_ifd` does the range check when a
    // caller uses it.
    const std::size_t ifd0 = order.u32(block, 4);
    if (dir == Dir::ifd0) return ifd0;
    auto root = read_ifd(block, order, ifd0);
    if (!root) return std::nullopt;
    const Entry* pointer = root->find(dir == Dir::exif ? EXIF_POINTER : GPS_POINTER);
    if (pointer == nullptr || pointer->count != 1) return std::nullopt;
    return order.u32(pointer->value, 0);
}

// Numbers are laid out in the block's byte order, while BYTE and ASCII data has none and is copied
// as it is.
std::string encode(const TagChange& change, const Bytes& order) {
    if (change.type == LONG || change.type == RATIONAL) {
        std::string out;
        for (const std::uint32_t w : change.words) out += order.word(w);
        return out;
    }
    return std::string(change.bytes.begin(), change.bytes.end());
}

class Editor {
public:
    Editor(std::string block, Bytes order) : block_(std::move(block)), order_(order) {}

    // Appends bytes at an even offset after everything else; their offset.
    std::uint32_t append(std::string_view bytes) {
        // TIFF wants values and directories on even offsets, so a block of 101 bytes gets one
        // padding byte and the data starts at 102.
        if (block_.size() % 2 != 0) block_.push_back('\0');
        const auto at = static_cast<std::uint32_t>(block_.size());
        block_.append(bytes);
        return at;
    }

    // Puts the value into the entry: in its own field, in its old room, or after the block.
    void put(Entry& entry, std::uint16_t type, std::string value, bool existing) {
        const std::size_t unit = type_size(type);
        // Counted before the padding below, so a two-byte value keeps its true count although its
        // field is filled up to four bytes.
        const auto count = static_cast<std::uint32_t>(value.size() / unit);
        if (value.size() <= 4) {
            value.resize(4, '\0');
            entry.value = value;
        } else {
            // The old room follows from the entry's former type and count, which is why both are
            // overwritten only at the end of this method.
            const std::size_t old_size = existing ? static_cast<std::size_t>(entry.count) * type_size(entry.type) : 0;
            const std::size_t old_at = old_size > 4 ? order_.u32(entry.value, 0) : 0;
            // A 10-byte text replacing one of 20 bytes is written at the old offset and the other
            // 10 bytes are zeroed. A room that reaches past the block is not used; the value is
            // appended instead.
            if (old_size > 4 && value.size() <= old_size && old_at + old_size <= block_.size()) {
                block_.replace(old_at, value.size(), value);
                std::fill(block_.begin() + static_cast<std::ptrdiff_t>(old_at + value.size()),
                          block_.begin() + static_cast<std::ptrdiff_t>(old_at + old_size), '\0');
            } else {
                entry.value = order_.word(append(value));
            }
        }
        entry.type = type;
        entry.count = count;
    }

    // Makes the changes of one directory; the directory's new offset when it moved or was made.
    utils::Result<std::optional<std::uint32_t>> apply(std::optional<std::size_t> offset,
                                                      const std::vector<const TagChange*>& changes) {
        Ifd ifd;
        // A directory that does not exist yet has no place to be written back to, so it is
        // appended like one that outgrew its place.
        bool moved = !offset;
        std::size_t old_size = 0;
        if (offset) {
            auto read = read_ifd(block_, order_, *offset);
            if (!read) return std::move(read).error();
            ifd = std::move(*read);
            old_size = ifd.size();
        }
        for (const TagChange* change : changes) {
            Entry* entry = ifd.find(change->tag);
            if (change->remove) {
                if (entry != nullptr) {
                    ifd.entries.erase(ifd.entries.begin() + (entry - ifd.entries.data()));
                }
                continue;
            }
            if (entry == nullptr) {
                // TIFF keeps entries in ascending tag order, hence the sort. Both the insertion
                // and the sort invalidate `entry`, so it is looked up again before use.
                ifd.entries.push_back({change->tag, change->type, 0, std::string(4, '\0')});
                std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                                 [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
                entry = ifd.find(change->tag);
                moved = true;
                put(*entry, change->type, encode(*change, order_), false);
            } else {
                put(*entry, change->type, encode(*change, order_), true);
            }
        }
        // Serialised only after the loop, once the entries hold their final counts and offsets.
        // Values appended on the way therefore lie before a moved directory.
        const std::string bytes = serialise(ifd, order_);
        if (moved) return std::optional<std::uint32_t>(append(bytes));
        // Same or fewer entries: the directory stays where it is.
        block_.replace(*offset, bytes.size(), bytes);
        // Clears the tail that a shorter directory leaves behind: with two entries removed, that
        // is 24 bytes.
        std::fill(block_.begin() + static_cast<std::ptrdiff_t>(*offset + bytes.size()),
                  block_.begin() + static_cast<std::ptrdiff_t>(*offset + old_size), '\0');
        return std::optional<std::uint32_t>();
    }

    std::string& block() { return block_; }

private:
    std::string block_;
    Bytes order_;
};

}  // namespace

utils::Result<std::string> edit(std::string block, const std::vector<TagChange>& changes,
                                std::size_t max_size) {
    auto order = byte_order(block);
    if (!order) return std::move(order).error();
    // Every directory must read before anything is changed.
    for (const Dir dir : {Dir::ifd0, Dir::exif, Dir::gps}) {
        if (auto at = dir_offset(block, *order, dir)) {
            if (auto read = read_ifd(block, *order, *at); !read) return std::move(read).error();
        }
    }
    if (block.size() > UINT32_MAX) return utils::Error("the file is too large for its TIFF offsets");
    // `block` is moved from here on, so later reads must go through `editor.block()`.
    Editor editor(std::move(block), *order);
    std::vector<const TagChange*> root;
    std::vector<TagChange> pointers;
    for (const Dir dir : {Dir::exif, Dir::gps}) {
        std::vector<const TagChange*> mine;
        for (const TagChange& c : changes) {
            if (c.dir == dir) mine.push_back(&c);
        }
        if (mine.empty()) continue;
        const auto at = dir_offset(editor.block(), *order, dir);
        // Removing from a directory that is not there is nothing to do.
        if (!at && std::all_of(mine.begin(), mine.end(), [](const TagChange* c) { return c->remove; })) continue;
        auto moved = editor.apply(at, mine);
        if (!moved) return std::move(moved).error();
        if (*moved) {
            // The new offset becomes an ordinary IFD0 change. An existing pointer is overwritten
            // in its own field; a missing one is added, which makes IFD0 move as well.
            pointers.push_back({Dir::ifd0, dir == Dir::exif ? EXIF_POINTER : GPS_POINTER, LONG, {}, {**moved}});
        }
    }
    for (const TagChange& c : changes) {
        if (c.dir == Dir::ifd0) root.push_back(&c);
    }
    // Addresses are taken only now that `pointers` is complete, since a further push_back could
    // relocate its elements.
    for (const TagChange& c : pointers) root.push_back(&c);
    if (!root.empty()) {
        auto moved = editor.apply(order->u32(editor.block(), 4), root);
        if (!moved) return std::move(moved).error();
        // The header's offset at byte 4 is what leads to IFD0, so it has to follow when the
        // directory moves.
        if (*moved) order->put32(editor.block(), 4, **moved);
    }
    // The final size is known only after all edits. Failing here drops the editor's block, and the
    // caller gets no partly edited result.
    if (editor.block().size() > max_size) {
        return utils::Error(fmt::format("the edited EXIF block would be {} bytes, over the 64 KB a JPEG can hold",
                                        editor.block().size()));
    }
    // The move is explicit because `block()` returns a reference, from which the result would
    // otherwise be copied.
    return std::move(editor.block());
}

std::string empty_block() { return std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14); }

std::optional<std::string> value_of(std::string_view block, Dir dir, std::uint16_t tag) {
    auto order = byte_order(block);
    if (!order) return std::nullopt;
    const auto at = dir_offset(block, *order, dir);
    if (!at) return std::nullopt;
    auto ifd = read_ifd(block, *order, *at);
    if (!ifd) return std::nullopt;
    const Entry* entry = ifd->find(tag);
    if (entry == nullptr || type_size(entry->type) == 0) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(entry->count) * type_size(entry->type);
    // Short values start at the first byte of the field in either byte order; a count of 0 gives
    // an empty string, not none.
    if (size <= 4) return entry->value.substr(0, size);
    const std::size_t from = order->u32(entry->value, 0);
    // Rejects a value that ends past the block, and a sum that wrapped around.
    if (from + size > block.size() || from + size < from) return std::nullopt;
    return std::string(block.substr(from, size));
}

std::optional<std::vector<std::string>> entries_of(std::string_view block) {
    auto order = byte_order(block);
    if (!order) return std::nullopt;
    std::vector<std::string> out;
    for (const Dir dir : {Dir::ifd0, Dir::exif, Dir::gps}) {
        const auto at = dir_offset(block, *order, dir);
        if (!at) continue;
        auto ifd = read_ifd(block, *order, *at);
        if (!ifd) return std::nullopt;
        for (const Entry& e : ifd->entries) {
            auto value = value_of(block, dir, e.tag);
            // The directory pointers are listed too, so an edit that moves a directory changes its
            // pointer's line. An entry whose value cannot be resolved shows its raw four field
            // bytes.
            out.push_back(fmt::format("{}:{:04X} {} {} ", static_cast<int>(dir), e.tag, e.type, e.count) +
                          value.value_or(e.value));
        }
    }
    return out;
}

}  // namespace tesvani::database::items::images::tiff
