#pragma once

#include "rgeo/record.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Offline reverse geocoding against a place database compiled into the program.
namespace tesvani::rgeo {

//! The place, code and country tables.
struct Data {
    std::unordered_map<std::uint64_t, record::Place> places;
    std::unordered_map<std::string, std::uint64_t> codes;  // "IT.16.MS" -> place id
    std::unordered_map<std::uint16_t, record::Country> countries;
};

//! Reads tables in their stored form (little-endian, length-prefixed texts); absent when the
//! bytes are malformed or do not end exactly after the last country.
std::optional<Data> decode(std::span<const std::uint8_t> bytes);
//! Writes tables in their stored form (places, codes and countries in ascending key order).
std::vector<std::uint8_t> encode(const Data& data);

//! The nearest place and its areas, nearest first (as `place_chain` gives them), pointing into
//! the tables that the index was built over. Areas past the chain's capacity are left out.
struct Match {
    static constexpr std::size_t MAX_CHAIN = 8;
    float distance = 0.0f;
    std::array<const record::Place*, MAX_CHAIN> chain{};
    std::size_t size = 0;
};

//! A k-d tree over the places' unit vectors, with the search over it.
class Index {
public:
    //! Builds the tree over every place of `data` but the area rows, which only name the areas
    //! of a chain; `data` must outlive the index.
    explicit Index(const Data& data);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    //! The nearest place (great-circle kilometres, location), or nothing for an empty table.
    std::optional<std::pair<float, record::Location>> search(float latitude, float longitude) const;
    //! The place that `search` finds, with its chain; allocates nothing.
    std::optional<Match> match(float latitude, float longitude) const;
    //! The ids of up to `count` nearest places with their distances, nearest first.
    std::vector<std::pair<std::uint64_t, float>> nearest(float latitude, float longitude, std::size_t count) const;

private:
    struct Tree;
    std::optional<Match> chain_of(std::uint32_t point, float distance) const;

    const Data& data_;
    std::unique_ptr<Tree> tree_;
};

//! The built-in tables, decoded on first use (other threads wait) and read-only afterwards.
const Data& built_in();
//! The index over the built-in tables, built on first use (other threads wait).
const Index& built_in_index();
//! Builds the built-in tables and their index now, so that no later lookup waits for them.
void prepare();
//! The nearest place of the built-in database. Never fails; thread-safe.
std::optional<std::pair<float, record::Location>> search(float latitude, float longitude);

//! Appends the display name of a match (the `full_name` of its location) to `out`.
void append_full_name(const Match& match, std::string& out);
//! The Chinese name of a country, or nothing when the table does not hold it.
const std::string* country_name_zh(const Data& data, std::uint16_t country_id);

//! The place followed by its areas found through the code table, nearest first.
std::vector<const record::Place*> place_chain(const record::Place& place, const Data& data);
//! The location of a chain: first member's fields, country's Chinese name, top-down paths.
record::Location place_chain_location(const std::vector<const record::Place*>& chain, const Data& data);

}  // namespace tesvani::rgeo
