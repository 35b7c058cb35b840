#pragma once

#include "rgeo/record.h"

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

//! A k-d tree over the places' unit vectors, with the search over it.
class Index {
public:
    //! Builds the tree over every place of `data`, which must outlive the index.
    explicit Index(const Data& data);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    //! The nearest place (great-circle kilometres, location), or nothing for an empty table.
    std::optional<std::pair<float, record::Location>> search(float latitude, float longitude) const;
    //! The ids of up to `count` nearest places with their distances, nearest first.
    std::vector<std::pair<std::uint64_t, float>> nearest(float latitude, float longitude, std::size_t count) const;

private:
    struct Tree;
    const Data& data_;
    std::unique_ptr<Tree> tree_;
};

//! The built-in tables, decoded on first use (other threads wait) and read-only afterwards.
const Data& built_in();
//! The nearest place of the built-in database. Never fails; thread-safe.
std::optional<std::pair<float, record::Location>> search(float latitude, float longitude);

//! The place followed by its areas found through the code table, nearest first.
std::vector<const record::Place*> place_chain(const record::Place& place, const Data& data);
//! The location of a chain: first member's fields, country's Chinese name, top-down paths.
record::Location place_chain_location(const std::vector<const record::Place*>& chain, const Data& data);

}  // namespace tesvani::rgeo
