#pragma once

#include "database/entity/images.h"
#include "database/items/images_exif.h"
#include "database/items/images_query.h"
#include "database/items/images_remove.h"
#include "database/query/pagination.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

namespace tesvani::image_meta {
struct ExifData;
}

// The records layer of images: the application record, lookups, counts and processing flags.
// Helper types of removal and metadata edits, the metadata hash and the semantic search have
// headers of their own.
namespace tesvani::database::items::images {

//! One row of the per-day counts.
struct YearCount {
    std::string date;
    std::int64_t count = 0;
};

//! One year that has dated images.
struct UniqueYear {
    std::string year;
};

//! The whole hours of the machine's offset from UTC; 8 when unknown.
int local_hour_offset();

//! The application record of one image file. An absent optional field leaves its column
//! untouched when written; the record has no id and no timestamps. Its static functions are
//! the image operations of the records layer; each runs on the session or pool it is given.
struct Image {
    std::string name;
    std::string path;
    std::string folder;
    std::int64_t size = 0;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::string mime;
    std::string file_hash;
    std::optional<std::string> rgba_hash;
    std::optional<std::string> meta_hash;
    std::optional<entity::DateTime> date_time;
    std::optional<std::string> description;
    std::optional<std::int32_t> rating;
    std::optional<std::string> keywords;
    std::optional<std::string> tags;
    std::optional<std::string> ocr;
    std::optional<entity::Json> exif;
    std::optional<entity::Json> extras;
    std::optional<std::string> thumbnail;
    std::optional<entity::Json> colors;
    std::optional<float> quality;
    std::optional<entity::Json> color_features;
    std::optional<entity::Json> features;
    std::optional<std::int32_t> faces;
    std::optional<std::string> camera;
    std::optional<entity::Decimal> latitude;
    std::optional<entity::Decimal> longitude;
    std::optional<std::string> location;
    //! A request flag; nothing stores it.
    std::optional<bool> duplicate_hash;

    //! The mutable row: the six required columns and every present optional one set; `id` and
    //! the timestamps are left for the caller.
    entity::images::ActiveModel to_model() const;
    //! The record of a row; `rgba_hash` and `tags` are left absent so that writing the record
    //! back keeps them.
    static Image from_model(entity::images::Model row);
    //! Reads a request body: unknown keys are ignored, null means absent, a missing required
    //! key or a wrongly typed value fails.
    static utils::Result<Image> from_json(const nlohmann::json& body);

    // Lookups and counts.

    //! One page of rows matching the filter, without `color_features` and `features`.
    static utils::Result<std::vector<entity::images::Model>> find_ext(
        const Query& filter, const query::pagination::Pagination& page, Session& session);
    //! The same page handed to `out` row by row as it is read.
    static utils::Result<void> find_ext(const Query& filter,
                                        const query::pagination::Pagination& page,
                                        Session& session, RowSink& out);
    //! The number of rows matching the filter.
    static utils::Result<std::int64_t> count(const Query& filter, Session& session);
    //! Live rows matching the filter that show the person; every row when `limit` is absent.
    //! Empty on a database error.
    static std::vector<entity::images::Model> find_by_person_id(
        const Query& filter, const query::pagination::Pagination& page, std::int32_t person_id,
        Session& session);
    //! The live rows of the ids, by path; an id given twice gives one row. A long list is read
    //! in chunks: run it in a transaction to read one state.
    static utils::Result<std::vector<entity::images::Model>> find_by_id_list(
        const std::vector<std::int32_t>& ids, Session& session);
    //! One live row per content hash held by two rows or more; its `faces` is that number.
    //! Empty on a database error.
    static std::vector<entity::images::Model> duplicate(Session& session);
    //! Sets each listed column to its bound value on the rows matching the condition.
    static utils::Result<void> update_by(
        const std::vector<std::pair<entity::images::Column, Value>>& values,
        const query::Condition& condition, Session& session);
    //! The years that have live dated images, ascending, by each photo's own clock (the same
    //! whatever `hour_offset`, kept for callers). Empty on a database error.
    static std::vector<UniqueYear> find_years(Session& session,
                                              int hour_offset = local_hour_offset());
    //! The number of live images per day of the year, by each photo's own clock.
    static utils::Result<std::vector<YearCount>> find_by_year(
        std::int32_t year, Session& session, int hour_offset = local_hour_offset());

    // The same lookups on a connection lent from the pool for the call.
    static utils::Result<std::vector<entity::images::Model>> find_ext(
        const Query& filter, const query::pagination::Pagination& page, const Connection& conn);
    static utils::Result<std::int64_t> count(const Query& filter, const Connection& conn);
    static std::vector<entity::images::Model> find_by_person_id(
        const Query& filter, const query::pagination::Pagination& page, std::int32_t person_id,
        const Connection& conn);
    static utils::Result<std::vector<entity::images::Model>> find_by_id_list(
        const std::vector<std::int32_t>& ids, const Connection& conn);
    static std::vector<entity::images::Model> duplicate(const Connection& conn);
    static utils::Result<void> update_by(
        const std::vector<std::pair<entity::images::Column, Value>>& values,
        const query::Condition& condition, const Connection& conn);
    static std::vector<UniqueYear> find_years(const Connection& conn,
                                              int hour_offset = local_hour_offset());
    static utils::Result<std::vector<YearCount>> find_by_year(
        std::int32_t year, const Connection& conn, int hour_offset = local_hour_offset());

    // Indexing.

    //! Writes the records of one indexing chunk in one transaction: each is inserted, or, when a
    //! row has its path, that row's file columns are replaced and its analysis results cleared
    //! (a changed file is analysed again). Then each record whose content has an analysed row
    //! (`analysed(table)`: the SQL condition on the row of `table`) gets that row's analysis
    //! results. An empty list writes nothing; any failure writes none.
    static utils::Result<void> upserts(const Connection& conn, const std::vector<Image>& records,
                                       const std::function<std::string(std::string_view table)>& analysed);

    // Processing flags.

    //! Gives the rows of each content hash that have no face count the count of one that has,
    //! in one transaction.
    static utils::Result<void> update_processed(std::vector<std::string> hashes,
                                                const Connection& conn);
    //! `update_processed` over every content hash that still has unprocessed rows.
    static utils::Result<void> update_processed_all(const Connection& conn);
    //! Makes the rows of the ids count as not analysed (no `features`, no `colors`) and live
    //! again, stamping
    //! `updated_at`; unknown ids are skipped. A long list is written in chunks, all in one
    //! transaction.
    static utils::Result<void> reset_analysis(const Connection& conn,
                                              const std::vector<std::int32_t>& ids);

    // Metadata edits (the file side is `write_files`).

    //! Merges the edits into the rows and stored metadata of the images and commits them; then
    //! writes the edited tags into their files, one after another, and moves the content hashes
    //! of the files that changed. A file that could not be written keeps its bytes and is named
    //! in the outcome with the reason; its row keeps the edit. An error means no row changed and
    //! no file was touched.
    static utils::Result<EditOutcome> update_exif(const Connection& conn,
                                                  std::vector<std::int32_t> ids,
                                                  const image_meta::ExifData& edits,
                                                  bool replace_keywords);
    //! Clears the metadata columns of the rows, then removes the EXIF tags from the images' files
    //! (keeping what sets how they look), as `update_exif` does.
    static utils::Result<EditOutcome> clear_exif(const Connection& conn,
                                                 std::vector<std::int32_t> ids);
    //! `update_exif` for the images of the members of the given albums.
    static utils::Result<EditOutcome> update_exif_by_dir_id(
        const Connection& conn, const std::vector<std::int32_t>& dir_ids,
        const image_meta::ExifData& edits, bool replace_keywords);
    //! `clear_exif` for the images of the members of the given albums.
    static utils::Result<EditOutcome> clear_exif_by_dir_id(
        const Connection& conn, const std::vector<std::int32_t>& dir_ids);
    //! Copies the description, rating and keywords of each row's stored EXIF data into its
    //! columns where they are missing or differ, all in one transaction.
    static utils::Result<void> update_meta(const Connection& conn);

    // Removal.

    //! Removes one image row (and, when it was the last row of its content, its album members,
    //! faces and the person links of those faces) inside the caller's transaction. Touches no
    //! file: the caller runs `apply_removal_files` after its commit. An unknown id changes
    //! nothing.
    static utils::Result<Removal> delete_one(Session& tx, std::int32_t id, bool trash);
    //! Removes one image in a transaction of its own, then runs its file actions. With `trash`
    //! the photo goes to the desktop trash before the commit, and a failed move keeps its rows.
    static utils::Result<void> delete_committed(const Connection& conn, std::int32_t id,
                                                bool trash);
    //! Removes the images of the list in one transaction; after the commit runs the file
    //! actions, recounts the albums that held them and drops empty automatic albums. Fails on
    //! an empty list. With `trash` each photo is removed on its own, its move to the trash
    //! before its commit: one whose move fails keeps its rows, and the first failure is returned.
    static utils::Result<void> delete_ids(const Connection& conn,
                                          const std::vector<std::int32_t>& ids, bool trash);
    //! Removes every soft-deleted image in one transaction, then runs the file actions; with
    //! `trash` each on its own as `delete_ids` does.
    static utils::Result<void> delete_all_marked(const Connection& conn, bool trash);
    //! Soft-deletes one live image and its live faces inside the caller's transaction, keeping
    //! the counts and covers of their persons; an unknown or already soft-deleted image is
    //! skipped.
    static utils::Result<void> disable_ext(Session& tx, std::int32_t id);
    //! Soft-deletes the images of the list in one transaction.
    static utils::Result<void> disable_ids(const Connection& conn,
                                           const std::vector<std::int32_t>& ids);
    //! Deletes the rows whose file is really gone while its library folder is reachable; a row
    //! whose file cannot be checked (unmounted disk, no permission) is kept and logged. Blocks
    //! on one file-system query per row.
    static utils::Result<void> delete_missing(const Connection& conn);
};

//! Stable order of the similarity listing: rows with longer `features` arrays first, rows
//! without `features` last.
void sort_by_features(std::vector<entity::images::Model>& rows);

//! Rows read with every column but `color_features` and `features`; `where_and_order` follows
//! "FROM images".
utils::Result<std::vector<entity::images::Model>> find_rows(Session& session,
                                                            const std::string& where_and_order,
                                                            const Params& params);
//! The same rows handed to `out` as they are read.
utils::Result<void> find_rows(Session& session, const std::string& where_and_order,
                              const Params& params, RowSink& out);

}  // namespace tesvani::database::items::images
