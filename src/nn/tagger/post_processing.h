#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::nn::tagger::post_processing {

//! One row of the tag table ("tag_id,name,zh,category,count"); row i belongs to score i.
struct Tag {
    int64_t tag_id = 0;
    std::string name;
    std::string zh;
    std::string category;  // "0" general, "4" character, "9" rating
    int64_t count = 0;
};

//! One reported tag.
struct TagEntry {
    std::string name;
    std::string zh;
    float score = 0;
};

//! The tags of an image, highest score first.
struct TagOutputs {
    std::vector<TagEntry> entries;

    //! The English (or Chinese) names sorted by bytes, repeats removed, joined by the separator
    //! ("; " when none is given).
    std::string text(std::optional<std::string_view> separator, bool chinese) const;
};

//! Reads a tag table: header "tag_id,name,zh,category,count" (columns mapped by name), fields
//! separated by commas, double-quoted fields with doubled quotes, lines ended by LF or CR LF.
utils::Result<std::vector<Tag>> parse_tag_table(std::string_view csv);

//! The general tags whose score exceeds the threshold (0.5 when absent, clamped to 0 to 1), best
//! first, equal scores in table order. Rows without a score are left out.
utils::Result<TagOutputs> process_inference_results(std::span<const float> scores,
                                                    std::optional<float> threshold,
                                                    const std::vector<Tag>& table);

}  // namespace tesvani::nn::tagger::post_processing
