#pragma once

#include "database/entity/virtual_files.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/pagination.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Album members: the record, the list filter and the removal of members whose image left.
namespace tesvani::database::items::virtual_files {

struct Query;

//! The `extra` of a member the user filed by hand: a grouping replaces only the members it
//! made, so this one stays where the user put it, in a place or an automatic label too.
inline constexpr std::string_view FILED_BY_HAND = R"({"filed":"by_hand"})";
//! The condition on `virtual_files` rows that a grouping made (not filed by hand).
inline constexpr std::string_view MADE_BY_GROUPING = R"((virtual_files.extra IS NOT '{"filed":"by_hand"}'))";

//! The application record of one album member; the JSON keys are the field names.
struct VirtualFile {
    std::int32_t parent_id = 0;
    std::string name;
    std::string path;
    std::optional<std::string> type;
    std::optional<entity::Json> extra;
    std::string file_hash;

    //! Reads a JSON request body; `parent_id`, `name`, `path`, `file_hash` are required.
    static utils::Result<VirtualFile> from_json(const nlohmann::json& body);

    //! The mutable row: the four required columns, `type` and `extra` only when present.
    entity::virtual_files::ActiveModel to_model() const;

    //! Inserts one row through the session (a lease or a transaction); the new id.
    static utils::Result<std::int32_t> create(const entity::virtual_files::ActiveModel& row,
                                              Session& session);

    //! Points the members whose path no image row holds at a live image of the same content
    //! (the photo moved, or came back with its folder), then removes the members inside a
    //! library folder whose content no image row carries (soft-deleted rows count as present);
    //! members outside every library folder wait for their folder to come back. Recounts the
    //! albums touched. One transaction.
    static utils::Result<void> delete_missing(const Connection& connection);

    //! Points the members whose path no image row holds at a live image of the same content,
    //! and recounts their albums. One transaction.
    static utils::Result<void> reattach(const Connection& connection);

    //! One page of members matching the filter.
    static utils::Result<std::vector<entity::virtual_files::Model>> find_ext(
        const Query& filter, const query::pagination::Pagination& page, Session& session);
    //! The same page handed to `out` as it is read.
    static utils::Result<void> find_ext(const Query& filter, const query::pagination::Pagination& page,
                                        Session& session, RowSink& out);
    //! The number of members matching the filter.
    static utils::Result<std::int64_t> count(const Query& filter, Session& session);
    //! Writes the record and `updated_at` to member `id`; `type` and `extra` only when given.
    //! Fails with "None of the records are updated" for an unknown id.
    static utils::Result<void> update(const Connection& connection, std::int32_t id,
                                      const VirtualFile& file);
    //! Deletes member `id`; an unknown id changes nothing.
    static utils::Result<void> remove(const Connection& connection, std::int32_t id);
    //! Soft-deletes member `id` (deleted_at = CURRENT_TIMESTAMP).
    static utils::Result<void> disable(const Connection& connection, std::int32_t id);
    //! Clears `deleted_at` of member `id`.
    static utils::Result<void> restore(const Connection& connection, std::int32_t id);
    //! Deletes every soft-deleted member.
    static utils::Result<void> clean(const Connection& connection);
    //! Every member of the album that stands for the record (`table`, `id`); "not found" when
    //! no album does.
    static utils::Result<std::vector<entity::virtual_files::Model>> find_by_relational_id(
        Session& session, const std::string& table, std::int32_t id);
    //! Files the live images of `ids` into album `dir_id` (0: a new album named by the time),
    //! skipping paths it holds, removes their "geo" members elsewhere and recounts the album.
    //! One transaction.
    static utils::Result<void> insert_dir(const Connection& connection,
                                          const std::vector<std::int32_t>& ids,
                                          std::int32_t dir_id);
    //! Adds `file` to its album unless the album holds its path; parent 0 makes a new album
    //! first and writes its id into `file`. The (album id, member id).
    static utils::Result<std::pair<std::int32_t, std::int32_t>> insert(VirtualFile& file,
                                                                       Session& tx);
};

//! The album member list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> name;
    std::optional<std::int32_t> parent_id;
    std::optional<std::string> type;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::virtual_files
