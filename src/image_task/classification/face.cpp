/*
 * Gives faces without a person either an existing person or a new automatic one. A run reads
 * persons and faces into memory, clusters the feature vectors with no transaction open, then
 * writes everything in a single transaction and refreshes the statistics. The stages are tied
 * together by position: group i belongs to `people[i]`, and cluster members are indexes into
 * `faces`, so neither list may be reordered or filtered between reading and writing.
 */
#include "image_task/classification/classification.h"

#include "cluster/algorithm.h"
#include "config/config.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/entity/features.h"
#include "database/entity/persons.h"
#include "database/items/persons.h"
#include "image_task/classification/locks.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesvani::image_task::classification {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::classification::face";
constexpr float DEFAULT_FACE_THRESHOLD = 0.72F;
// Bounds the bound parameters of one UPDATE: at most 100 face ids plus the person id.
constexpr std::size_t LINK_CHUNK = 100;

namespace persons = database::entity::persons;
using database::items::persons::Person;

struct FaceBase {
    std::int32_t id = 0;
    std::string path;
    std::string file_hash;
    std::vector<float> features;
    std::optional<std::int32_t> person_id;
};

// Columns are read by position, so the SELECT must list id, path, file_hash and features in that
// order, with person_id as an optional fifth. A failed query is logged with the `failure` text and
// gives an empty list, not an error.
std::vector<FaceBase> read_faces(database::Session& session, std::string_view sql, std::string_view failure) {
    std::vector<FaceBase> out;
    auto rows = session.query(sql);
    if (!rows) {
        utils::log::error(LOG_TARGET, "{}{}", failure, rows.error().describe());
        return out;
    }
    for (const auto& row : *rows) {
        const auto* json = row.at(3).text();
        // Faces whose features are null or cannot be decoded are left out, since there is nothing
        // to compare them by.
        if (json == nullptr) continue;
        auto features = database::entity::decode_features(database::entity::Json{*json});
        if (!features) continue;
        FaceBase face;
        face.id = static_cast<std::int32_t>(row.at(0).integer().value_or(0));
        face.path = row.at(1).text() ? *row.at(1).text() : std::string();
        face.file_hash = row.at(2).text() ? *row.at(2).text() : std::string();
        face.features = std::move(*features);
        // The query for unassigned faces selects four columns only, hence the size test before the
        // fifth is read.
        if (row.size() > 4 && row.at(4).integer()) face.person_id = static_cast<std::int32_t>(*row.at(4).integer());
        out.push_back(std::move(face));
    }
    return out;
}

// Builds the list for an IN clause: 3 gives "?,?,?".
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Works in the caller's session, so the links commit or roll back with the rest of its
// transaction. 250 ids take three statements of 100, 100 and 50; an empty list runs none.
utils::Result<void> link(database::Session& session, std::int32_t person, const std::vector<std::int32_t>& ids) {
    for (std::size_t begin = 0; begin < ids.size(); begin += LINK_CHUNK) {
        const std::size_t end = std::min(ids.size(), begin + LINK_CHUNK);
        // The person goes first because its placeholder, in SET, comes before those of the IN
        // list.
        database::Params params{person};
        params.insert(params.end(), ids.begin() + begin, ids.begin() + end);
        auto done = session.execute(
            fmt::format("UPDATE faces SET person_id = ? WHERE id IN ({})", placeholders(end - begin)), params);
        if (!done) return std::move(done).error().context(fmt::format("link faces to person {}", person));
    }
    return utils::ok();
}

}  // namespace

utils::Result<void> classification_face(const database::Connection& connection,
                                        const config::ClusteringConfig& options) {
    // Held until the statistics are refreshed, so a waiting run reads the persons and links this
    // one has written.
    std::lock_guard hold(locks::face());
    const float threshold = options.face_threshold.value_or(DEFAULT_FACE_THRESHOLD);

    std::vector<persons::Model> people;
    std::vector<std::vector<FaceBase>> groups;
    std::vector<FaceBase> faces;
    {
        // The lease ends with this block, before the clustering and before the transaction below.
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        auto rows = lease->query(fmt::format("SELECT {} FROM persons ORDER BY id", persons::select_list()));
        if (rows) {
            for (const auto& row : *rows) {
                if (auto person = persons::from_row(row)) people.push_back(std::move(*person));
            }
        }
        auto linked = read_faces(*lease,
                                 "SELECT id, path, file_hash, features, person_id FROM faces "
                                 "WHERE person_id IN (SELECT id FROM persons) ORDER BY id",
                                 "查找已分组的人脸失败: ");
        std::unordered_map<std::int32_t, std::vector<FaceBase>> by_person;
        // The dereference relies on the query above, whose IN condition leaves out faces with a
        // null person_id.
        for (auto& face : linked) by_person[*face.person_id].push_back(std::move(face));
        for (const auto& person : people) {
            auto found = by_person.find(person.id);
            // A person without readable faces still gets an empty entry; skipping it would shift
            // every later group onto the wrong person.
            groups.push_back(found == by_person.end() ? std::vector<FaceBase>{} : std::move(found->second));
        }
        faces = read_faces(*lease,
                           "SELECT id, path, file_hash, features FROM faces "
                           "WHERE features IS NOT NULL AND person_id IS NULL ORDER BY id",
                           "查找未分组的人脸失败: ");
        utils::log::info(LOG_TARGET, "未分组的人脸数量: {}", faces.size());
    }

    if (cancelled()) return cancelled_error();
    cluster::algorithm::GroupMap joins;
    cluster::algorithm::GroupMap fresh;
    // With neither persons nor faces both maps stay empty, and the run goes on to refresh the
    // statistics only.
    if (!people.empty() || !faces.empty()) {
        std::vector<std::vector<float>> stored(people.size());
        std::vector<std::vector<cluster::algorithm::Vector>> group_vectors(people.size());
        for (std::size_t i = 0; i < people.size(); ++i) {
            for (const auto& face : groups[i]) group_vectors[i].emplace_back(face.features);
            // The person's stored features join the group as one more vector, so a person with no
            // readable linked face can still be matched.
            if (auto own = persons::features(people[i])) {
                stored[i] = std::move(*own);
                group_vectors[i].emplace_back(stored[i]);
            }
        }
        std::vector<cluster::algorithm::Vector> items;
        // Added in the order of `faces`, which is why the members returned can index that list
        // directly.
        for (const auto& face : faces) items.emplace_back(face.features);
        std::tie(joins, fresh) = cluster::algorithm::clustering(group_vectors, items, threshold);
    }

    if (cancelled()) return cancelled_error();
    // A stopped run rolls back: nothing of it is kept.
    auto written = connection.transaction([&](database::Session& session) -> utils::Result<void> {
        for (const auto& [position, members] : joins) {
            if (cancelled()) return cancelled_error();
            // The key is a position in `people`, not a database id; one outside the list is
            // ignored.
            if (position >= people.size()) continue;
            const std::int32_t pid = people[position].id;
            std::vector<std::int32_t> ids;
            // Images are counted by distinct file hash: three faces from files with hashes A, A
            // and B add 3 to `faces` and 2 to `images`.
            std::set<std::string> hashes;
            for (auto m : members) {
                ids.push_back(faces[m].id);
                hashes.insert(faces[m].file_hash);
            }
            if (auto done = link(session, pid, ids); !done) return done;
            // COALESCE lets a null counter start from 0; without it the sum would stay null.
            auto counted = session.execute(
                "UPDATE persons SET faces = COALESCE(faces, 0) + ?, images = COALESCE(images, 0) + ? WHERE id = ?",
                {static_cast<std::int64_t>(ids.size()), static_cast<std::int64_t>(hashes.size()), pid});
            if (!counted) return std::move(counted).error().context(fmt::format("count faces of person {}", pid));
        }
        // New persons in a stable order: by their first member.
        std::vector<const std::vector<std::size_t>*> clusters;
        // Pointers into `fresh`, which must stay unchanged while they are in use; sorting moves
        // only the pointers.
        for (const auto& entry : fresh) clusters.push_back(&entry.second);
        std::sort(clusters.begin(), clusters.end(), [](auto* a, auto* b) { return a->front() < b->front(); });
        for (const auto* members : clusters) {
            // A face that matches no other gets no person. Its person_id stays null, so the next
            // run picks it up again.
            if (members->size() < 2) continue;
            if (cancelled()) return cancelled_error();
            // The member read first, the one with the lowest id if members are in ascending order,
            // supplies the new person's picture and features.
            const FaceBase& first = faces[members->front()];
            std::set<std::string> paths;
            std::vector<std::int32_t> ids;
            for (auto m : *members) {
                paths.insert(faces[m].path);
                ids.push_back(faces[m].id);
            }
            Person person;
            person.name = "";
            person.face = first.path;
            person.features = database::entity::Json::of(nlohmann::json(first.features));
            person.faces = static_cast<std::int32_t>(members->size());
            person.images = static_cast<std::int32_t>(paths.size());
            person.auto_ = true;
            // Inserted before linking, because the faces need the id this returns.
            auto id = Person::insert(person, session);
            if (!id) return std::move(id).error();
            if (auto done = link(session, *id, ids); !done) return done;
        }
        return utils::ok();
    });
    if (!written) return written;
    // Runs on the pool after the commit, so it sees the new links; a failed or cancelled run
    // returns before it.
    return Person::update_all_stats(connection);
}

// Takes no lock itself, as the overload it calls does. A missing clustering section is replaced by
// a default one, and an absent face threshold then falls back to 0.72.
utils::Result<void> classification_face() {
    const auto config = config::cfg();
    auto pool = database::writeable();
    if (!pool) return std::move(pool).error().context("数据库连接失败");
    return classification_face(*pool, config.clustering_option.value_or(config::ClusteringConfig{}));
}

}  // namespace tesvani::image_task::classification
