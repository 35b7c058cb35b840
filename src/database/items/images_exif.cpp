/*
 * Edits and clears image metadata in two places, the database rows and the EXIF tags of the files,
 * always in that order. An edit reads the rows, builds each image's merged record, column values
 * and file job in memory, commits all image rows in one transaction, and only then rewrites files
 * one by one. Rewriting a file changes its content hash, which ties images to faces, embeddings
 * and album members, so a last transaction moves the hashes of the changed files. The album
 * variants resolve albums to image ids and join the same path. A file that refuses the write is
 * reported in the outcome and undoes no row.
 */
#include "database/items/images_exif.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/id_lists.h"
#include "database/items/images.h"
#include "image_meta/exif_data.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace tesvani::database::items::images {
namespace {

using image_meta::ExifData;

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::items::images";

// Blank text counts as absent; anything else is kept untrimmed.
std::optional<std::string> blank_filtered(const std::optional<std::string>& text) {
    // The trimmed text is used only for the test: "  " gives nullopt, while " sea " comes back
    // with its spaces.
    if (!text || utils::text::trim(*text).empty()) return std::nullopt;
    return text;
}

// An absent edit field keeps the stored value, while a present but blank text field clears it. So
// edits can carry both "leave alone" and "erase" without a separate flag.
ExifData merge_record(const ExifData& stored, const ExifData& edits, bool replace_keywords) {
    ExifData merged = stored;
    if (edits.make) merged.make = blank_filtered(edits.make);
    if (edits.model) merged.model = blank_filtered(edits.model);
    if (edits.description) merged.description = blank_filtered(edits.description);
    if (edits.datetime_original) merged.datetime_original = edits.datetime_original;
    // The position is replaced as a whole: an edit without a location name also drops the stored
    // name, which belonged to the old coordinates.
    if (edits.gps) merged.gps = edits.gps;
    if (edits.windows) {
        if (!merged.windows) {
            merged.windows = edits.windows;
        } else {
            auto& to = *merged.windows;
            const auto& from = *edits.windows;
            if (from.title) to.title = blank_filtered(from.title);
            if (from.subject) to.subject = blank_filtered(from.subject);
            if (from.author) to.author = blank_filtered(from.author);
            if (from.comment) to.comment = blank_filtered(from.comment);
            if (from.keywords) {
                // Replacing takes the given text alone, and a blank one clears the keywords.
                // Otherwise the result is the union: stored "a;b" with edit "b;c" gives "a;b;c".
                if (replace_keywords) {
                    to.keywords = blank_filtered(from.keywords);
                } else if (to.keywords) {
                    to.keywords = merge_keywords(*to.keywords, *from.keywords);
                } else {
                    to.keywords = from.keywords;
                }
            }
            if (from.rating) {
                // The rating is capped at 5 and the percentage is derived from the capped value,
                // so the two fields agree. A given 7 is stored as 5 with the percentage of 5.
                const std::uint32_t r = std::min<std::uint32_t>(*from.rating, 5);
                to.rating = r;
                to.rating_percent = rating_percent(r);
            }
        }
    }
    return merged;
}

// The tags of the merged record that the edits touched: a tag the user did not edit is not
// rewritten from its stored (possibly rounded) copy.
ChangeFileData file_job(std::int32_t id, const ExifData& record, const ExifData& edits,
                        std::string path, std::string hash) {
    // The edits decide which tags go into the job, and the merged record supplies their values.
    // For keywords this matters: the file gets the merged list, not just the words typed.
    ChangeFileData job;
    job.id = id;
    job.path = std::move(path);
    job.file_hash = std::move(hash);
    ExifTags tags;
    if (edits.description) tags.description = record.description;
    if (edits.gps && record.gps)
        tags.position = TagPosition{record.gps->latitude, record.gps->longitude};
    if (edits.datetime_original && record.datetime_original) {
        // The date goes in whole: its offset, and its fraction of a second or none, so that no
        // part the camera wrote for its own date is left beside it.
        const image_meta::DateTime& date = *record.datetime_original;
        tags.datetime_original = exif_date_time(date);
        // A year that does not fit the tag gives no date text, and then the offset and fraction
        // are left out too, since they mean nothing without it.
        if (tags.datetime_original) {
            // The sign is written separately from the absolute value, because an offset under an
            // hour would lose it in the hour digits. For example -1800 seconds is 30 minutes and
            // gives "-00:30"; 20700 seconds is 345 minutes and gives "+05:45".
            const std::int32_t minutes = std::abs(date.offset_seconds) / 60;
            tags.offset_time_original = fmt::format("{}{:02}:{:02}", date.offset_seconds < 0 ? '-' : '+',
                                                    minutes / 60, minutes % 60);
            // Padding to nine digits keeps the leading zeros that give the fraction its size; only
            // trailing zeros go. 50000000 ns becomes "050000000" and then "05". Zero nanoseconds
            // sets an empty text rather than leaving the field unset.
            std::string fraction = date.nanoseconds == 0 ? "" : fmt::format("{:09}", date.nanoseconds);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            tags.subsec_time_original = fraction;
        }
    }
    if (edits.model) tags.model = record.model;
    if (edits.make) tags.make = record.make;
    if (edits.windows && record.windows) {
        const auto& w = *record.windows;
        const auto& e = *edits.windows;
        if (e.rating && w.rating && *w.rating <= 5) tags.rating = *w.rating;
        if (e.title) tags.title = w.title;
        if (e.comment) tags.comment = w.comment;
        if (e.author) tags.author = w.author;
        if (e.keywords) tags.keywords = w.keywords;
        if (e.subject) tags.subject = w.subject;
    }
    // True when at least one tag has a value to write. An edit that touches no tag, or whose
    // touched text fields all ended up blank, leaves it false, and `write_files` then skips the
    // job.
    job.writable = tags.description || tags.position || tags.datetime_original || tags.model ||
                   tags.make || tags.rating || tags.title || tags.comment || tags.author ||
                   tags.keywords || tags.subject;
    job.exif = std::move(tags);
    return job;
}

// Moves the stored content hash of a rewritten file: its own row and album members always, its
// faces and embedding only when no other image row keeps the old hash. A failing statement is
// skipped.
void move_hash(Session& tx, const MovedHash& c) {
    auto run = [&tx](std::string_view sql, const Params& params) {
        if (auto r = tx.execute(sql, params); !r) {
            utils::log::debug(LOG_TARGET, "hash move skipped: {}", r.error().describe());
        }
    };
    // This must run first: the later NOT EXISTS tests look for image rows that still hold the old
    // hash, and this row has to be out of the way by then. With one row on the old hash the faces
    // move; with two, the other row still holds it and the faces stay. The path limits the change
    // to the rewritten file among copies with equal content.
    run("UPDATE images SET file_hash = ? WHERE file_hash = ? AND path = ?",
        {c.new_hash, c.old_hash, c.path});
    // Faces and the embedding stay with the old content while another row still has it.
    run("UPDATE faces SET file_hash = ? WHERE file_hash = ? AND NOT EXISTS "
        "(SELECT 1 FROM images WHERE file_hash = ?)",
        {c.new_hash, c.old_hash, c.old_hash});
    // The second NOT EXISTS leaves the old embedding where it is when the new hash already has
    // one, so the move never adds another beside it.
    run("UPDATE embeddings SET file_hash = ? WHERE file_hash = ? AND NOT EXISTS "
        "(SELECT 1 FROM images WHERE file_hash = ?) AND NOT EXISTS "
        "(SELECT 1 FROM embeddings WHERE file_hash = ?)",
        {c.new_hash, c.old_hash, c.old_hash, c.new_hash});
    run("UPDATE virtual_files SET file_hash = ? WHERE file_hash = ? AND path = ?",
        {c.new_hash, c.old_hash, c.path});
}

// What kind of refusal an error is, for the page to say it in the user's language.
std::string refusal_kind(const utils::Error& error) {
    // The kind is found by searching the error's text, so these fragments must match the wording
    // of the messages, including the Chinese ones. The first match wins, and text that matches
    // none becomes "not_kept".
    const std::string text = error.describe();
    auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
    if (has("不支持的文件类型")) return "unsupported_type";
    if (has("无法获取文件类型名称")) return "unknown_type";
    if (has("No such file or directory")) return "missing";
    if (has("the file is read-only") || has("Permission denied") || has("Read-only file system") ||
        has("Operation not permitted")) {
        return "read_only";
    }
    if (has("64 KB") || has("too large")) return "too_large";
    return "not_kept";
}

// Writes each job's file after the rows were committed (what the user typed is kept whatever
// the file does); then, in one transaction, moves the content hashes of the files that changed.
// A job with nothing to write into its file leaves the file alone.
EditOutcome write_files(const Connection& conn, std::vector<ChangeFileData> jobs) {
    EditOutcome outcome;
    std::vector<MovedHash> moved;
    for (ChangeFileData& job : jobs) {
        // Such a job appears in neither `written` nor `refused`. Clearing jobs carry no `exif` and
        // so pass this test.
        if (job.exif && !job.writable) continue;
        auto done = write_file(job);
        if (!done) {
            utils::log::error(LOG_TARGET, "exif write error: {}: {}", job.path,
                              done.error().describe());
            outcome.refused.push_back(
                {job.id, job.path, done.error().describe(), refusal_kind(done.error())});
            // One refused file does not stop the others; the remaining jobs still get their turn.
            continue;
        }
        // The outer result tells whether the write worked, the inner optional whether the content
        // hash changed. An image whose hash stayed the same still counts as written.
        if (*done) moved.push_back(std::move(**done));
        outcome.written.push_back(job.id);
    }
    if (moved.empty()) return outcome;
    // `move_hash` reports nothing back, so a single failed statement does not end the transaction
    // and the hashes of the other files can still move.
    auto committed = conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const MovedHash& m : moved) move_hash(tx, m);
        return utils::ok();
    });
    if (!committed) {
        // The rows keep the old hashes; the next pass of the folder finds the new ones.
        utils::log::error(LOG_TARGET, "content hashes of rewritten files not moved: {}",
                          committed.error().describe());
    }
    // The outcome is returned even when the hash move failed, because the files are already
    // rewritten and the caller needs to know which ones.
    return outcome;
}

// Sorting comes first because std::unique drops only neighbouring duplicates: 7, 3, 7 becomes 3,
// 7, 7 and then 3, 7. Both editing functions rely on this so that an image gets one row update and
// one file write per call.
std::vector<std::int32_t> sorted_unique(std::vector<std::int32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Rows of `sql_before_in` + " IN (...)" + `sql_after` over the ids, read in chunks that stay
// under SQLite's limit on bound values.
utils::Result<Rows> rows_in_chunks(const Connection& conn, const std::string& sql_before_in,
                                   const std::vector<std::int32_t>& ids,
                                   const std::string& sql_after = {}) {
    // The rows of each chunk are appended in turn. If a chunk fails, the error is returned and the
    // rows gathered so far are dropped, so callers never work on part of the list.
    Rows out;
    auto done = id_lists::for_each_chunk(
        ids, [&](const std::string& in_list, const Params& params) -> utils::Result<void> {
            auto rows = conn.query(sql_before_in + " IN " + in_list + sql_after, params);
            if (!rows) return std::move(rows).error();
            std::move(rows->begin(), rows->end(), std::back_inserter(out));
            return utils::ok();
        });
    if (!done) return std::move(done).error();
    return out;
}

utils::Result<std::vector<std::int32_t>> image_ids_of_albums(const Connection& conn,
                                                             const std::vector<std::int32_t>& dir_ids) {
    std::vector<std::int32_t> ids;
    if (dir_ids.empty()) return ids;
    // The text stops before " IN ", which `rows_in_chunks` adds together with the list; the ")"
    // passed as `sql_after` closes the subquery. Two albums give "... WHERE parent_id IN (two
    // values))".
    auto rows = rows_in_chunks(
        conn,
        "SELECT id FROM images WHERE file_hash IN (SELECT file_hash FROM virtual_files WHERE "
        "parent_id",
        dir_ids, ")");
    if (!rows) return std::move(rows).error();
    // One file reached through two albums is one image.
    for (const Row& row : *rows) ids.push_back(static_cast<std::int32_t>(*row.at(0).integer()));
    // Within one chunk each image row comes once, but albums in different chunks can yield the
    // same image again. The callers pass the list to `update_exif` or `clear_exif`, which remove
    // repeats.
    return ids;
}

// Stores the written place on the albums themselves: their name (when the place has one) and
// {"geo": {...}} as their whole `extra`.
utils::Result<void> store_album_place(const Connection& conn, const std::vector<std::int32_t>& dir_ids,
                                      const image_meta::GPS& gps) {
    // The ordered JSON type keeps the keys in the order they are set here. A place without a name
    // stores an explicit null for `location`.
    nlohmann::ordered_json geo;
    geo["location"] = gps.location ? nlohmann::ordered_json(*gps.location) : nlohmann::ordered_json(nullptr);
    geo["latitude"] = gps.latitude;
    geo["longitude"] = gps.longitude;
    nlohmann::ordered_json extra;
    extra["geo"] = std::move(geo);
    const std::string now = entity::DateTime::now_utc().to_rfc3339();
    return id_lists::for_each_chunk(
        dir_ids, [&](const std::string& in_list, const Params& ids) -> utils::Result<void> {
            // Values must be added in the order of their placeholders: the time, the name if there
            // is one, `extra`, then the ids. Adding a column means extending `set` and `params` at
            // the same point.
            Params params{now};
            std::string set = "updated_at = ?";
            if (gps.location) {
                set += ", name = ?";
                params.push_back(*gps.location);
            }
            set += ", extra = ?";
            params.push_back(extra.dump());
            params.insert(params.end(), ids.begin(), ids.end());
            auto r = conn.execute("UPDATE virtual_directories SET " + set + " WHERE id IN " + in_list,
                                  params);
            if (!r) return std::move(r).error();
            return utils::ok();
        });
}

}  // namespace

// Returns nullopt only when the text cannot be parsed. A readable record without these fields
// gives a StoredMeta whose fields are unset, so callers can tell unreadable from empty.
std::optional<StoredMeta> read_stored_meta(const std::string& exif_json) {
    auto record = image_meta::from_json_text(exif_json);
    if (!record) return std::nullopt;
    StoredMeta meta;
    meta.description = record->description;
    if (record->windows) {
        if (record->windows->rating) meta.rating = *record->windows->rating;
        meta.keywords = record->windows->keywords;
    }
    return meta;
}

// Splits both texts at ';', sorts the parts and joins the distinct ones, so the original order is
// lost: "b;a" with "a;c" gives "a;b;c". Parts are compared exactly, without trimming or case
// folding, so "Sea" and "sea" both stay.
std::string merge_keywords(const std::string& old_text, const std::string& new_text) {
    std::vector<std::string> parts;
    auto split = [&parts](const std::string& text) {
        std::size_t start = 0;
        while (true) {
            const std::size_t at = text.find(';', start);
            // The last part has no ';' after it, so it takes the rest of the text; a text without
            // any ';' is a single part.
            parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) break;
            start = at + 1;
        }
    };
    split(old_text);
    split(new_text);
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ';';
        out += parts[i];
    }
    return out;
}

// Shifts the UTC time by the offset before splitting it into fields, which can change the day:
// 23:30 UTC on 1 March 2024 at +02:00 gives "2024:03:02 01:30:00".
std::optional<std::string> exif_date_time(const image_meta::DateTime& value) {
    // The tag holds the wall clock of the date's own offset, without the offset.
    const auto wall = value.utc + std::chrono::seconds(value.offset_seconds);
    // Flooring, unlike truncation toward zero, keeps the time of day non-negative for dates before
    // 1970: one second before the epoch falls on 31 December 1969 at 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::year_month_day date{day};
    const int year = static_cast<int>(date.year());
    // The tag format has exactly four digits for the year, so a year outside that range has no
    // valid text.
    if (year < 0 || year > 9999) return std::nullopt;
    const std::chrono::hh_mm_ss time{wall - day};
    return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", year,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Everything that can fail on the input, such as an unwritable date or a record that does not
// serialise, is worked out before the transaction starts, so an early return leaves rows and files
// untouched. Ids without a row are passed over, since only rows that were read produce work.
utils::Result<EditOutcome> Image::update_exif(const Connection& conn, std::vector<std::int32_t> ids,
                                              const ExifData& edits, bool replace_keywords) {
    ids = sorted_unique(std::move(ids));
    if (ids.empty()) return EditOutcome{};

    auto rows = rows_in_chunks(
        conn,
        "SELECT id, path, file_hash, description, keywords, exif, location, latitude, longitude, "
        "rating, date_time FROM images WHERE id",
        ids);
    if (!rows) return std::move(rows).error();

    // `columns` holds the eight new column values followed by the id, in the placeholder order of
    // the UPDATE below.
    struct Update {
        std::int32_t id;
        Params columns;
    };
    std::vector<Update> updates;
    std::vector<ChangeFileData> jobs;
    for (const Row& row : *rows) {
        const auto id = static_cast<std::int32_t>(*row.at(0).integer());
        // Each value starts as what the row holds now and is overwritten only if edited. That lets
        // one fixed UPDATE serve every combination of edits, with unedited columns written back
        // unchanged.
        Value description = row.at(3);
        Value keywords = row.at(4);
        Value location = row.at(6);
        Value latitude = row.at(7);
        Value longitude = row.at(8);
        Value rating = row.at(9);
        Value date_time = row.at(10);

        if (edits.description) description = Value(blank_filtered(edits.description));
        // All three columns change together, so a new position without a place name clears the old
        // name instead of leaving it beside foreign coordinates.
        if (edits.gps) {
            location = Value(blank_filtered(edits.gps->location));
            latitude = Value(edits.gps->latitude);
            longitude = Value(edits.gps->longitude);
        }
        if (edits.datetime_original) {
            auto text = image_meta::to_rfc3339(*edits.datetime_original);
            if (!text) return utils::Error("datetime_original is outside the years 0 to 9999");
            date_time = Value(*text);
        }
        if (edits.windows && edits.windows->rating) {
            rating = Value(static_cast<std::int64_t>(*edits.windows->rating));
        }
        if (edits.windows && edits.windows->keywords) {
            const std::string& given = *edits.windows->keywords;
            // The column is merged with its own text, while `merge_record` merges the keywords
            // inside the stored JSON. The two lists are handled separately, so a difference
            // between them beforehand can remain.
            if (replace_keywords || !keywords.text()) {
                keywords = Value(given);
            } else {
                keywords = Value(merge_keywords(*keywords.text(), given));
            }
        }

        // Stays empty when the row has no stored metadata or its text cannot be parsed; the edits
        // then become the whole record.
        std::optional<ExifData> stored;
        if (const std::string* text = row.at(5).text()) {
            auto parsed = image_meta::from_json_text(*text);
            if (parsed) {
                stored = std::move(*parsed);
            } else {
                utils::log::warn(LOG_TARGET, "stored metadata of image {} is unreadable, replaced",
                                 id);
            }
        }
        const ExifData merged = stored ? merge_record(*stored, edits, replace_keywords) : edits;
        auto merged_json = image_meta::to_json(merged);
        if (!merged_json) return std::move(merged_json).error();

        // The order must match the UPDATE's placeholders exactly, since values are bound by
        // position; the final `id` is for the WHERE clause.
        updates.push_back({id, {description, keywords, merged_json->dump(), location, latitude,
                                longitude, rating, date_time, id}});
        // Path and hash are dereferenced without a test, so this relies on both columns holding
        // text in every row.
        jobs.push_back(file_job(id, merged, edits, *row.at(1).text(), *row.at(2).text()));
    }

    auto committed = conn.transaction([&updates](Session& tx) -> utils::Result<void> {
        for (const Update& update : updates) {
            auto r = tx.execute(
                "UPDATE images SET description = ?, keywords = ?, exif = ?, location = ?, "
                "latitude = ?, longitude = ?, rating = ?, date_time = ? WHERE id = ?",
                update.columns);
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
    if (!committed) return std::move(committed).error();
    // Files are touched only after the commit, because a rewritten file could not be rolled back
    // along with the rows.
    return write_files(conn, std::move(jobs));
}

utils::Result<EditOutcome> Image::clear_exif(const Connection& conn,
                                             std::vector<std::int32_t> ids) {
    ids = sorted_unique(std::move(ids));
    if (ids.empty()) return EditOutcome{};
    auto rows = rows_in_chunks(conn, "SELECT id, path, file_hash FROM images WHERE id", ids);
    if (!rows) return std::move(rows).error();

    std::vector<ChangeFileData> jobs;
    for (const Row& row : *rows) {
        // The nullopt in place of the tags is what marks a clearing job: `write_file` strips the
        // file's tags when it sees it.
        jobs.push_back({static_cast<std::int32_t>(*row.at(0).integer()), std::nullopt, true,
                        *row.at(1).text(), *row.at(2).text()});
    }
    auto committed = conn.transaction([&jobs](Session& tx) -> utils::Result<void> {
        for (const ChangeFileData& job : jobs) {
            // `date_time` is not among the cleared columns, so the row keeps its date after its
            // metadata is gone.
            auto r = tx.execute(
                "UPDATE images SET description = NULL, keywords = NULL, location = NULL, "
                "latitude = NULL, longitude = NULL, rating = NULL, exif = NULL WHERE id = ?",
                {job.id});
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
    if (!committed) return std::move(committed).error();
    return write_files(conn, std::move(jobs));
}

utils::Result<EditOutcome> Image::update_exif_by_dir_id(const Connection& conn,
                                                        const std::vector<std::int32_t>& dir_ids,
                                                        const ExifData& edits,
                                                        bool replace_keywords) {
    auto ids = image_ids_of_albums(conn, dir_ids);
    if (!ids) return std::move(ids).error();
    // The place goes onto the albums even when they hold no images; `update_exif` then gets an
    // empty list and returns an empty outcome.
    if (edits.gps) {
        if (auto stored = store_album_place(conn, dir_ids, *edits.gps); !stored) {
            return std::move(stored).error();
        }
    }
    return update_exif(conn, std::move(*ids), edits, replace_keywords);
}

utils::Result<EditOutcome> Image::clear_exif_by_dir_id(const Connection& conn,
                                                       const std::vector<std::int32_t>& dir_ids) {
    auto ids = image_ids_of_albums(conn, dir_ids);
    if (!ids) return std::move(ids).error();
    return clear_exif(conn, std::move(*ids));
}

// Has three results: an error when the file was refused, an empty optional when there is no hash
// to move, and a MovedHash when the content changed. It also refreshes `job.file_hash`, so the job
// is modified.
utils::Result<std::optional<MovedHash>> write_file(ChangeFileData& job) {
    // An earlier edit of the same file may have moved its hash since this job was made; the
    // rows then carry the hash of the file as it is now.
    if (auto current = content_hash(job.path)) job.file_hash = std::move(*current);
    utils::Result<void> written = utils::ok();
    // Missing tags mean "clear", which differs from tags that are present but hold nothing to
    // write; the latter is an error here, though `write_files` filters such jobs out beforehand.
    if (!job.exif) {
        written = clear_exif_tags(job.path);
    } else if (!job.writable) {
        written = utils::Error("数据不可写");
    } else {
        written = write_exif_tags(job.path, *job.exif);
    }
    if (!written) return std::move(written).error();
    auto hash = content_hash(job.path);
    // An unchanged hash means the rows already fit the file. If the hash cannot be read after the
    // write, the write still counts as done and the rows keep the hash they have.
    if (!hash || *hash == job.file_hash) return std::optional<MovedHash>{};
    return std::optional<MovedHash>{MovedHash{std::move(*hash), job.path, job.file_hash}};
}

}  // namespace tesvani::database::items::images
