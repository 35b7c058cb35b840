#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The reference reader's view of a photo's metadata, to check that an edit kept every other tag.
namespace tesvani::test {

//! Every tag of the file as the reference reader prints it (`exiftool -a -G1 -j -n`), one
//! "Group:Name" key each; file-system facts, the tool's version and the positions of data
//! blocks inside the file (offsets and starts) left out. An empty object when it cannot run.
nlohmann::json reference_tags(const std::filesystem::path& path);

//! The keys whose values differ between two `reference_tags` (missing on one side included),
//! apart from `edited`; each as "key: before -> after".
std::vector<std::string> tag_changes(const nlohmann::json& before, const nlohmann::json& after,
                                     const std::set<std::string>& edited = {});

//! Where a JPEG's maker note lies (its offset in the file) and its bytes, found by walking the
//! EXIF block's directories; none when the file has none.
struct MakerNote {
    std::size_t offset = 0;
    std::string bytes;
    bool operator==(const MakerNote&) const = default;
};
std::optional<MakerNote> maker_note(const std::filesystem::path& path);

//! The path of a committed real-camera fixture.
std::filesystem::path camera_fixture(const std::string& name);

}  // namespace tesvani::test
