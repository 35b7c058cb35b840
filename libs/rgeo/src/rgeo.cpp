/*
 * Finds the place nearest a coordinate and names the areas around it. Stored bytes are decoded
 * into Data, and Index puts the places that are not area rows into a nanoflann tree as unit
 * vectors. A lookup takes a few tree neighbours, ranks them by great-circle distance and, among
 * equals, prefers a place with parent codes. Those codes lead through the code table to the
 * containing areas. The string-building search and the pointer-returning match make the same
 * choice in separate code, so a change to one belongs in both. Index and Match point into Data,
 * which must stay unchanged while they are in use.
 */
#include "rgeo/rgeo.h"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

extern "C" {
extern const std::uint8_t tesvani_rgeo_places_begin[];
extern const std::uint8_t tesvani_rgeo_places_end[];
}

namespace tesvani::rgeo {
namespace {

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float EARTH_RADIUS_KM = 6371.4f;
// How many tree neighbours a lookup ranks. It takes more than one so that equal distances can be
// settled by the parent codes.
constexpr std::size_t CANDIDATES = 3;

struct Point {
    float x, y, z;
};

// Straight-line distance between unit vectors grows with the angle between them, so the tree's
// plain Euclidean search finds the nearest place on the sphere. The poles and the 180 degree
// meridian need no special case: longitudes 180 and -180 give practically the same point.
Point unit_vector(float latitude, float longitude) {
    const float lat = latitude * DEGREES_TO_RADIANS;
    const float lon = longitude * DEGREES_TO_RADIANS;
    return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

float great_circle_km(const Point& p, const Point& q) {
    // Rounding can push the dot product of near-equal points past 1, where acos is undefined.
    const float dot = std::clamp(0.0f + p.x * q.x + p.y * q.y + p.z * q.z, -1.0f, 1.0f);
    return std::acos(dot) * EARTH_RADIUS_KM;
}

// A forward cursor over the stored bytes. at_ never passes the end, so the subtraction that gives
// the bytes left cannot wrap. A failed text read may already have consumed its length, so a caller
// has to give up after the first false.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <typename T>
    bool number(T& out) {
        if (bytes_.size() - at_ < sizeof(T)) return false;
        // Fields follow each other without padding, so a number can start at any address; memcpy
        // reads it without needing alignment.
        std::memcpy(&out, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool text(std::string& out) {
        std::uint64_t length = 0;
        // The length is checked before the text is assigned, so a corrupt length leads to no huge
        // allocation.
        if (!number(length) || bytes_.size() - at_ < length) return false;
        out.assign(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    bool optional_text(std::optional<std::string>& out) {
        std::uint8_t present = 0;
        if (!number(present) || present > 1) return false;
        if (present == 0) {
            out.reset();
            return true;
        }
        // A present but empty text stays distinct from an absent one.
        out.emplace();
        return text(*out);
    }
    bool done() const { return at_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Eight bytes of length, then the text without a terminator, as Reader::text expects: "Rome" takes
// 12 bytes.
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
    const std::uint64_t length = text.size();
    const auto* p = reinterpret_cast<const std::uint8_t*>(&length);
    out.insert(out.end(), p, p + 8);
    out.insert(out.end(), text.begin(), text.end());
}

template <typename T>
void put_number(std::vector<std::uint8_t>& out, T value) {
    // The stored width is that of the argument's type, so changing a field's type changes the
    // stored form.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

void put_optional(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
    out.push_back(text ? 1 : 0);
    if (text) put_text(out, *text);
}

}  // namespace

// The bytes carry no field tags, so the order and width of the reads here must mirror the writes
// in encode. Each of the three sections is a count followed by its records.
std::optional<Data> decode(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    Data data;
    std::uint64_t count = 0;
    // Each record takes at least 10 bytes, so a count larger than what is left is malformed.
    if (!in.number(count) || count > in.left()) return std::nullopt;
    data.places.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0;
        record::Place place;
        // Read as four bytes, although the enum has one. The check against 9 keeps the cast within
        // the declared kinds; a new kind needs that limit raised.
        std::uint32_t kind = 0;
        if (!in.number(id) || !in.number(place.country_id) || !in.text(place.name) || !in.optional_text(place.name_zh) ||
            !in.number(place.latitude) || !in.number(place.longitude) || !in.optional_text(place.parent_codes) ||
            !in.number(kind) || kind > 9)
            return std::nullopt;
        place.kind = static_cast<record::Kind>(kind);
        // A repeated id keeps its first row; the codes and countries below behave alike.
        data.places.emplace(id, std::move(place));
    }
    if (!in.number(count) || count > in.left()) return std::nullopt;
    data.codes.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string code;
        std::uint64_t id = 0;
        if (!in.text(code) || !in.number(id)) return std::nullopt;
        data.codes.emplace(std::move(code), id);
    }
    if (!in.number(count) || count > in.left()) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t id = 0;
        record::Country country;
        if (!in.number(id) || !in.text(country.name) || !in.text(country.alpha2) || !in.text(country.name_zh))
            return std::nullopt;
        data.countries.emplace(id, std::move(country));
    }
    if (!in.done()) return std::nullopt;
    return data;
}

// Hash maps iterate in no fixed order, so each table is sorted by key first, which makes equal
// tables give equal bytes. Places are sorted through pointers to avoid copying their texts.
std::vector<std::uint8_t> encode(const Data& data) {
    std::vector<std::uint8_t> out;
    const std::map<std::uint64_t, const record::Place*> places = [&] {
        std::map<std::uint64_t, const record::Place*> sorted;
        for (const auto& [id, place] : data.places) sorted.emplace(id, &place);
        return sorted;
    }();
    put_number<std::uint64_t>(out, places.size());
    for (const auto& [id, place] : places) {
        put_number(out, id);
        put_number(out, place->country_id);
        put_text(out, place->name);
        put_optional(out, place->name_zh);
        put_number(out, place->latitude);
        put_number(out, place->longitude);
        put_optional(out, place->parent_codes);
        put_number<std::uint32_t>(out, static_cast<std::uint32_t>(place->kind));
    }
    const std::map<std::string, std::uint64_t> codes(data.codes.begin(), data.codes.end());
    put_number<std::uint64_t>(out, codes.size());
    for (const auto& [code, id] : codes) {
        put_text(out, code);
        put_number(out, id);
    }
    const std::map<std::uint16_t, record::Country> countries(data.countries.begin(), data.countries.end());
    put_number<std::uint64_t>(out, countries.size());
    for (const auto& [id, country] : countries) {
        put_number(out, id);
        put_text(out, country.name);
        put_text(out, country.alpha2);
        put_text(out, country.name_zh);
    }
    return out;
}

// The tree's point cloud: unit vectors of the places, with their ids beside them.
struct Index::Tree {
    // Adapter with the member names that nanoflann calls. Position i means the same place in
    // points, ids, chains and chain_sizes, so an index returned by the tree is valid in all four.
    struct Cloud {
        std::vector<Point> points;
        std::vector<std::uint64_t> ids;
        std::size_t kdtree_get_point_count() const { return points.size(); }
        float kdtree_get_pt(std::size_t i, std::size_t dim) const {
            return dim == 0 ? points[i].x : dim == 1 ? points[i].y : points[i].z;
        }
        template <class Box>
        bool kdtree_get_bbox(Box&) const {
            // False tells nanoflann to compute the bounding box itself.
            return false;
        }
    };
    using KdTree =
        nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, std::uint32_t>;

    // The tree keeps a reference to this cloud, so the cloud is declared first and thereby
    // destroyed last.
    Cloud cloud;
    std::unique_ptr<KdTree> tree;
    // Per point: its place, then the areas of its chain, found once here so that a lookup
    // builds no code text.
    std::vector<std::array<const record::Place*, Match::MAX_CHAIN>> chains;
    std::vector<std::uint8_t> chain_sizes;
};

Index::Index(const Data& data) : data_(data), tree_(std::make_unique<Tree>()) {
    // Ids in ascending order so that the tree, and so the order among equal distances, is stable.
    // Area rows stand at the centre of their members, often beside a city's centre, so they only
    // name the areas of a chain and are never found themselves.
    std::vector<std::uint64_t> ids;
    ids.reserve(data.places.size());
    for (const auto& [id, place] : data.places) {
        if (place.kind != record::Kind::Area) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (std::uint64_t id : ids) {
        const record::Place& place = data.places.at(id);
        tree_->cloud.points.push_back(unit_vector(place.latitude, place.longitude));
        tree_->cloud.ids.push_back(id);
    }
    // The cloud must be complete by now: the tree stores positions in it and would not notice
    // points added later. A leaf holds up to 32 points.
    tree_->tree = std::make_unique<Tree::KdTree>(3, tree_->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(32));
    tree_->tree->buildIndex();
    tree_->chains.resize(ids.size());
    tree_->chain_sizes.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto chain = place_chain(data.places.at(ids[i]), data);
        // Chains run from the place outwards, so cutting drops the topmost areas: of 10 entries
        // the first 8 stay. The place itself comes first, so a stored size is at least 1, and
        // unused slots stay null.
        const std::size_t n = std::min(chain.size(), Match::MAX_CHAIN);
        std::copy_n(chain.begin(), n, tree_->chains[i].begin());
        tree_->chain_sizes[i] = static_cast<std::uint8_t>(n);
    }
}

// Defined here because unique_ptr can destroy a Tree only where that type is complete.
Index::~Index() = default;

std::vector<std::pair<std::uint64_t, float>> Index::nearest(float latitude, float longitude, std::size_t count) const {
    std::vector<std::pair<std::uint64_t, float>> out;
    if (tree_->cloud.points.empty() || count == 0) return out;
    const Point query = unit_vector(latitude, longitude);
    const float q[3] = {query.x, query.y, query.z};
    std::vector<std::uint32_t> indices(count);
    std::vector<float> squared(count);
    // Fewer than count results come back when the tree holds fewer points, so only the first found
    // entries are read.
    const std::size_t found = tree_->tree->knnSearch(q, count, indices.data(), squared.data());
    for (std::size_t i = 0; i < found; ++i) {
        out.emplace_back(tree_->cloud.ids[indices[i]], great_circle_km(query, tree_->cloud.points[indices[i]]));
    }
    // The tree ordered by squared chord length, and rounding in the kilometre values can differ
    // from that order. Equal distances keep the order of the tree.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

std::optional<std::pair<float, record::Location>> Index::search(float latitude, float longitude) const {
    const auto answer = nearest(latitude, longitude, CANDIDATES);
    if (answer.empty()) return std::nullopt;
    const float best = answer.front().second;
    std::vector<std::pair<float, const record::Place*>> kept;
    for (const auto& [id, distance] : answer) {
        // Only places whose distance equals the best one exactly stay in the running. With
        // distances 2.2, 2.2 and 5.0 the third drops out; if only the second has parent codes, the
        // first is erased below and the second wins.
        if (distance != best) continue;
        const auto it = data_.places.find(id);
        if (it != data_.places.end()) kept.emplace_back(distance, &it->second);
    }
    const bool any_with_parents =
        std::any_of(kept.begin(), kept.end(), [](const auto& entry) { return entry.second->parent_codes.has_value(); });
    if (any_with_parents) {
        std::erase_if(kept, [](const auto& entry) { return !entry.second->parent_codes.has_value(); });
    }
    if (kept.empty()) return std::nullopt;
    // This chain has no length limit, whereas match cuts it at MAX_CHAIN, so the two can differ
    // for places with more than seven areas.
    const auto chain = place_chain(*kept.front().second, data_);
    return std::pair{kept.front().first, place_chain_location(chain, data_)};
}

// Makes the choice of search with fixed arrays in place of vectors, and takes the chain stored by
// the constructor instead of looking up codes.
std::optional<Match> Index::match(float latitude, float longitude) const {
    if (tree_->cloud.points.empty()) return std::nullopt;
    const Point query = unit_vector(latitude, longitude);
    const float q[3] = {query.x, query.y, query.z};
    std::array<std::uint32_t, CANDIDATES> indices{};
    std::array<float, CANDIDATES> squared{};
    const std::size_t found = tree_->tree->knnSearch(q, CANDIDATES, indices.data(), squared.data());
    if (found == 0) return std::nullopt;
    std::array<std::pair<std::uint32_t, float>, CANDIDATES> answer{};
    for (std::size_t i = 0; i < found; ++i) {
        answer[i] = {indices[i], great_circle_km(query, tree_->cloud.points[indices[i]])};
        // Insertion keeps equal distances in the tree's order, as a stable sort would.
        for (std::size_t j = i; j > 0 && answer[j].second < answer[j - 1].second; --j) std::swap(answer[j], answer[j - 1]);
    }
    const float best = answer[0].second;
    const auto has_parents = [&](std::uint32_t point) { return tree_->chains[point][0]->parent_codes.has_value(); };
    bool any_with_parents = false;
    // The answers are sorted, so those tied for best form a run at the front and the loop can stop
    // at the first other distance.
    for (std::size_t i = 0; i < found && answer[i].second == best; ++i) any_with_parents |= has_parents(answer[i].first);
    for (std::size_t i = 0; i < found && answer[i].second == best; ++i) {
        if (any_with_parents && !has_parents(answer[i].first)) continue;
        Match out;
        out.distance = best;
        out.size = tree_->chain_sizes[answer[i].first];
        out.chain = tree_->chains[answer[i].first];
        return out;
    }
    // Reached when the best distance is NaN, which does not even equal itself; otherwise one of
    // the tied places has been returned above.
    return std::nullopt;
}

// Builds one lookup key per level by extending the country's alpha-2 code: "IT" with parent codes
// "16.MS" gives "IT.16" and "IT.16.MS". Walking the keys backwards puts the innermost area right
// after the place. The first entry points at the argument itself, so that must outlive the chain.
std::vector<const record::Place*> place_chain(const record::Place& place, const Data& data) {
    std::vector<const record::Place*> chain{&place};
    if (!place.parent_codes) return chain;
    const auto country = data.countries.find(place.country_id);
    const std::string alpha2 = country == data.countries.end() ? std::string() : country->second.alpha2;
    std::vector<std::string> codes;
    std::string code = alpha2;
    std::size_t start = 0;
    const std::string& parts = *place.parent_codes;
    for (;;) {
        const std::size_t dot = parts.find('.', start);
        code += "." + parts.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        codes.push_back(code);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        const auto id = data.codes.find(*it);
        // A code without an entry is skipped, so a chain can miss a level and still hold the areas
        // above it.
        if (id == data.codes.end()) continue;
        const auto area = data.places.find(id->second);
        if (area != data.places.end()) chain.push_back(&area->second);
    }
    return chain;
}

record::Location place_chain_location(const std::vector<const record::Place*>& chain, const Data& data) {
    if (chain.empty()) return record::Location{};
    record::Location location = record::Location::from_place(*chain.front());
    const auto country = data.countries.find(chain.front()->country_id);
    if (country != data.countries.end()) location.country = country->second.name_zh;
    std::vector<std::string> names;
    std::vector<std::string> names_zh;
    for (const record::Place* member : chain) {
        names.push_back(member->name);
        names_zh.push_back(member->name_zh.value_or(member->name));
    }
    const auto join_top_down = [](std::vector<std::string> list) {
        // Drops only neighbouring repeats: Rome, Rome, Lazio becomes "Lazio, Rome". Each language
        // is joined separately, so the two paths can differ in their number of names.
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::string out;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (!out.empty()) out += ", ";
            out += *it;
        }
        return out;
    };
    location.path = join_top_down(std::move(names));
    location.path_zh = join_top_down(std::move(names_zh));
    return location;
}

const Data& built_in() {
    // Decoded once; threads arriving meanwhile wait for it. The bytes are fixed at build time.
    static const Data data = [] {
        const std::span<const std::uint8_t> bytes(tesvani_rgeo_places_begin,
                                                  static_cast<std::size_t>(tesvani_rgeo_places_end -
                                                                           tesvani_rgeo_places_begin));
        auto decoded = decode(bytes);
        // Bytes that fail to decode leave empty tables, and lookups then find nothing instead of
        // failing.
        return decoded ? std::move(*decoded) : Data{};
    }();
    return data;
}

const Index& built_in_index() {
    // The index keeps a reference to the tables; they are constructed first and so outlive it at
    // program exit.
    static const Index index(built_in());
    return index;
}

// Calling the accessor is enough, since it decodes the tables and builds the index. The name index
// of built_in_names is separate and still waits for its own first use.
void prepare() { built_in_index(); }

std::optional<std::pair<float, record::Location>> search(float latitude, float longitude) {
    return built_in_index().search(latitude, longitude);
}

namespace {

// Appends the names of a chain top-down, a run of equal names once, joined by ", ".
template <typename NameOf>
void append_top_down(const Match& match, NameOf name_of, std::string& out) {
    // Counts down from the topmost area to the place; testing before the decrement keeps the
    // unsigned index from wrapping. Entry i + 1 is the one just handled, so comparing with it
    // skips repeats without building a list.
    for (std::size_t i = match.size; i-- > 0;) {
        const std::string& name = name_of(*match.chain[i]);
        if (i + 1 < match.size && name == name_of(*match.chain[i + 1])) continue;
        if (i + 1 < match.size) out += ", ";
        out += name;
    }
}

}  // namespace

void append_full_name(const Match& match, std::string& out) {
    const std::size_t start = out.size();
    // The written return type matters: without it the lambda would return a copy of each text
    // instead of a reference.
    append_top_down(match, [](const record::Place& p) -> const std::string& { return p.name_zh ? *p.name_zh : p.name; },
                    out);
    // Compared with the starting length because out may already hold the caller's text. Plain
    // names are used only when the first pass added nothing.
    if (out.size() > start) return;
    append_top_down(match, [](const record::Place& p) -> const std::string& { return p.name; }, out);
}

// The pointer refers into data. Null means an unknown country, while a known one may still have an
// empty name.
const std::string* country_name_zh(const Data& data, std::uint16_t country_id) {
    const auto it = data.countries.find(country_id);
    return it == data.countries.end() ? nullptr : &it->second.name_zh;
}

}  // namespace tesvani::rgeo
