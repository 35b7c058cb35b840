#pragma once

#include "rgeo/rgeo.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Place names across the place data's languages: stored place texts hold the Chinese name of a
// place wherever the data has one, and users read and search them by the names they know.
namespace tesvani::rgeo {

//! Lookups between the Chinese and the other names of the places and countries of `Data`.
class Names {
public:
    //! Indexes the names of `data`, which must outlive this object.
    explicit Names(const Data& data);

    //! `text` (names joined by "," or ", ") with every member that is a Chinese name of the data
    //! replaced by its place's or country's name; other members and the separators stay.
    std::string english(std::string_view text) const;
    //! The Chinese names of the places and countries named `name`, letter case and accents
    //! aside ("reykjavik" finds Reykjavík); empty when none has one. Views into `data`.
    std::vector<std::string_view> chinese_of(std::string_view name) const;

private:
    std::unordered_map<std::string_view, std::string_view> english_;
    std::unordered_map<std::string, std::vector<std::string_view>> chinese_;
};

//! A name with ASCII letters lowered and Latin accented letters taken to their base letter.
std::string fold_name(std::string_view name);

//! The names of the built-in tables, indexed on first use (other threads wait).
const Names& built_in_names();

}  // namespace tesvani::rgeo
