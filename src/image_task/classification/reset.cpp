#include "image_task/classification/reset.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/persons.h"
#include "database/items/virtual_directories.h"
#include "database/items/virtual_files.h"
#include "vector/image_embedding.h"

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace tesvani::image_task::classification::reset {
namespace {

// Only what the classification made goes: a member of the kind that the user filed into an
// album of their own stays with it, and one filed by hand into an automatic album keeps that
// album, recounted.
utils::Result<void> remove_kind(database::Session& session, std::string_view kind) {
    namespace files = database::items::virtual_files;
    auto members = session.execute(fmt::format("DELETE FROM virtual_files WHERE {} AND parent_id IN "
                                               "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = ?)",
                                               files::MADE_BY_GROUPING),
                                   {kind});
    if (!members) return std::move(members).error().context(fmt::format("remove {} members", kind));
    auto dirs = session.execute(
        "DELETE FROM virtual_directories WHERE auto = 1 AND type = ? AND id NOT IN (SELECT parent_id FROM virtual_files)",
        {kind});
    if (!dirs) return std::move(dirs).error().context(fmt::format("remove {} albums", kind));
    auto kept = session.query("SELECT id FROM virtual_directories WHERE auto = 1 AND type = ?", {kind});
    if (!kept) return std::move(kept).error().context(fmt::format("read kept {} albums", kind));
    for (const auto& row : *kept) {
        const auto id = static_cast<std::int32_t>(row.at(0).integer().value_or(0));
        auto counted = database::items::virtual_directories::VirtualDirectory::update_files(session, id);
        if (!counted) return counted;
    }
    return utils::ok();
}

}  // namespace

utils::Result<void> geo_index(database::Session& session) { return remove_kind(session, "geo"); }

// The user's persons keep every face they hold, sorted by the user or not: the grouping only
// adds to them.
utils::Result<void> face_index(database::Session& session) {
    namespace persons = database::items::persons;
    auto unlinked = session.execute(fmt::format(
        "UPDATE faces SET person_id = NULL WHERE person_id IS NOT NULL AND person_id NOT IN "
        "(SELECT id FROM persons WHERE NOT {})",
        persons::MACHINE_ONLY));
    if (!unlinked) return std::move(unlinked).error().context("unlink faces from persons");
    auto removed = session.execute(fmt::format("DELETE FROM persons WHERE {}", persons::MACHINE_ONLY));
    if (!removed) return std::move(removed).error().context("remove automatic persons");
    return utils::ok();
}

utils::Result<void> image_index(database::Session& session) {
    // The near-identical albums hang below the groups; left alone they would outlive them.
    auto same_members = session.execute(
        "DELETE FROM virtual_files WHERE parent_id IN "
        "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'same')");
    if (!same_members) return std::move(same_members).error().context("remove same members");
    auto same_dirs = session.execute("DELETE FROM virtual_directories WHERE auto = 1 AND type = 'same'");
    if (!same_dirs) return std::move(same_dirs).error().context("remove same albums");
    return remove_kind(session, "group");
}

utils::Result<void> index(const database::Connection& connection) {
    return connection.transaction([](database::Session& session) -> utils::Result<void> {
        if (auto done = geo_index(session); !done) return done;
        if (auto done = face_index(session); !done) return done;
        return image_index(session);
    });
}

utils::Result<void> embbeding(const database::Connection& connection) {
    namespace persons = database::items::persons;
    if (auto emptied = database::reset_table({"embeddings"}); !emptied) return emptied;
    // Faces the user moved or sorted into a person of theirs cannot be derived again: those rows
    // stay, and the pass's new detection of the same photo and place refreshes them.
    auto cleared = connection.transaction([](database::Session& session) -> utils::Result<void> {
        auto faces = session.execute(fmt::format("DELETE FROM faces WHERE {}", persons::NOT_USERS_FACE));
        if (!faces) return std::move(faces).error().context("remove the automatic faces");
        auto counter = session.execute(
            "UPDATE sqlite_sequence SET seq = (SELECT COALESCE(MAX(id), 0) FROM faces) WHERE name = 'faces'");
        if (!counter) return std::move(counter).error().context("reset the face counter");
        if (auto counted = persons::Person::update_all_stats(session); !counted) return counted;
        auto features = session.execute("UPDATE images SET features = NULL");
        if (!features) return std::move(features).error();
        return utils::ok();
    });
    if (!cleared) return cleared;
    // The vector store mirrors the sources just emptied; left alone it would go on answering
    // searches with faces and images whose vectors are gone until the pass rebuilds it.
    return vector::image_embedding::reset();
}

}  // namespace tesvani::image_task::classification::reset
