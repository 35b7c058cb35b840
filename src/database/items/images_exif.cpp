#include "database/items/images_exif.h"

#include "database/connection.h"
#include "database/items/images.h"
#include "utils/text.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace tesvani::database::items::images {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::items::images";

constexpr std::array<const char*, 6> WINDOWS_TEXT_KEYS = {"title",    "subject", "author",
                                                          "comment",  "keywords",
                                                          "application_notes"};
constexpr std::array<const char*, 2> WINDOWS_NUMBER_KEYS = {"rating", "rating_percent"};

// The parts of a flat EXIF object that the edits look at.
struct ExifRecord {
    json object;
    bool gps = false;
    bool windows = false;

    bool has(const char* key) const {
        auto it = object.find(key);
        return it != object.end() && !it->is_null();
    }
    std::optional<std::string> text(const char* key) const {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
};

bool null_or(const json& object, const char* key, bool (*check)(const json&)) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() || check(*it);
}

bool is_text(const json& v) { return v.is_string(); }
bool is_number(const json& v) { return v.is_number(); }
// Parsed and built JSON differ in how they hold a non-negative integer.
bool is_unsigned(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Reads a flat EXIF object: wrongly typed plain fields make it unreadable, a wrongly typed
// Windows field only drops the Windows part, GPS needs both coordinates.
std::optional<ExifRecord> read_record(const json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const char* key : {"make", "model", "camera", "description", "exposure_time"}) {
        if (!null_or(value, key, &is_text)) return std::nullopt;
    }
    for (const char* key : {"focal_length", "f_number"}) {
        if (!null_or(value, key, &is_number)) return std::nullopt;
    }
    if (!null_or(value, "iso", &is_unsigned)) return std::nullopt;
    if (!null_or(value, "datetime_original", &is_text)) return std::nullopt;
    if (auto it = value.find("datetime_original"); it != value.end() && it->is_string() &&
                                                   !exif_date_time(it->get<std::string>())) {
        return std::nullopt;
    }

    ExifRecord record{value};
    auto lat = value.find("latitude");
    auto lon = value.find("longitude");
    record.gps = lat != value.end() && lat->is_number() && lon != value.end() &&
                 lon->is_number() && null_or(value, "location", &is_text);
    record.windows = true;
    for (const char* key : WINDOWS_TEXT_KEYS) {
        if (!null_or(value, key, &is_text)) record.windows = false;
    }
    for (const char* key : WINDOWS_NUMBER_KEYS) {
        if (!null_or(value, key, &is_unsigned)) record.windows = false;
    }
    return record;
}

// Blank text counts as absent; anything else is kept untrimmed.
std::optional<std::string> blank_filtered(const std::optional<std::string>& text) {
    if (!text || utils::text::trim(*text).empty()) return std::nullopt;
    return text;
}

void set_or_erase(json& object, const char* key, const std::optional<std::string>& text) {
    if (text) {
        object[key] = *text;
    } else {
        object.erase(key);
    }
}

json merge_record(const ExifRecord& stored, const ExifRecord& edits, bool replace_keywords) {
    json merged = stored.object;
    for (const char* key : {"make", "model", "description"}) {
        if (edits.has(key)) set_or_erase(merged, key, blank_filtered(edits.text(key)));
    }
    if (edits.has("datetime_original")) merged["datetime_original"] = edits.object["datetime_original"];
    if (edits.gps) {
        merged["latitude"] = edits.object["latitude"];
        merged["longitude"] = edits.object["longitude"];
        set_or_erase(merged, "location", edits.text("location"));
    }
    if (edits.windows) {
        if (!stored.windows) {
            for (const char* key : WINDOWS_TEXT_KEYS) set_or_erase(merged, key, edits.text(key));
            for (const char* key : WINDOWS_NUMBER_KEYS) {
                if (edits.has(key)) {
                    merged[key] = edits.object[key];
                } else {
                    merged.erase(key);
                }
            }
        } else {
            for (const char* key : {"title", "subject", "author", "comment"}) {
                if (edits.has(key)) set_or_erase(merged, key, blank_filtered(edits.text(key)));
            }
            if (edits.has("keywords")) {
                const std::string given = *edits.text("keywords");
                if (replace_keywords) {
                    set_or_erase(merged, "keywords", blank_filtered(given));
                } else if (auto old = stored.text("keywords")) {
                    merged["keywords"] = merge_keywords(*old, given);
                } else {
                    merged["keywords"] = given;
                }
            }
            if (edits.has("rating")) {
                const auto r = std::min<std::uint64_t>(edits.object["rating"].get<std::uint64_t>(), 4);
                merged["rating"] = r;
                merged["rating_percent"] = rating_percent(static_cast<std::uint32_t>(r));
            }
        }
    }
    return merged;
}

// The tags a merged record writes into the file.
ChangeFileData file_job(const json& record_json, std::string path, std::string hash) {
    ChangeFileData job;
    job.path = std::move(path);
    job.file_hash = std::move(hash);
    auto record = read_record(record_json);
    ExifTags tags;
    if (!record) {
        job.writable = false;
        job.exif = tags;
        return job;
    }
    tags.description = record->text("description");
    if (record->gps) {
        tags.position = TagPosition{record->object["latitude"].get<double>(),
                                    record->object["longitude"].get<double>()};
    }
    if (auto dt = record->text("datetime_original")) tags.datetime_original = exif_date_time(*dt);
    tags.model = record->text("model");
    tags.make = record->text("make");
    if (record->windows) {
        if (record->has("rating")) {
            const auto rating = record->object["rating"].get<std::uint64_t>();
            if (rating <= 4) tags.rating = static_cast<std::uint32_t>(rating);
        }
        tags.title = record->text("title");
        tags.comment = record->text("comment");
        tags.author = record->text("author");
        tags.keywords = record->text("keywords");
        tags.subject = record->text("subject");
    }
    job.writable = record->has("datetime_original") || record->has("make") ||
                   record->has("model") || record->gps || record->has("description") ||
                   record->windows;
    job.exif = std::move(tags);
    return job;
}

std::vector<std::int32_t> sorted_unique(std::vector<std::int32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string placeholders(std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

std::optional<std::string> optional_text(const Value& v) {
    if (v.text()) return *v.text();
    return std::nullopt;
}

void start_writer(const Connection& conn, std::vector<ChangeFileData> jobs, const Spawn& spawn) {
    spawn([conn, jobs = std::move(jobs)]() mutable {
        if (auto r = change_exif(std::move(jobs), conn); !r) {
            utils::log::error(LOG_TARGET, "exif hash update error: {}", r.error().describe());
        }
    });
}

utils::Result<std::vector<std::int32_t>> image_ids_of_albums(const Connection& conn,
                                                             const std::vector<std::int32_t>& dir_ids) {
    std::vector<std::int32_t> ids;
    if (dir_ids.empty()) return ids;
    Params params(dir_ids.begin(), dir_ids.end());
    auto rows = conn.query(
        "SELECT id FROM images WHERE file_hash IN (SELECT file_hash FROM virtual_files WHERE "
        "parent_id IN " + placeholders(dir_ids.size()) + ")",
        params);
    if (!rows) return std::move(rows).error();
    for (const Row& row : *rows) ids.push_back(static_cast<std::int32_t>(*row.at(0).integer()));
    return ids;
}

}  // namespace

std::optional<StoredMeta> read_stored_meta(const std::string& exif_json) {
    auto record = read_record(json::parse(exif_json, nullptr, false));
    if (!record) return std::nullopt;
    StoredMeta meta;
    meta.description = record->text("description");
    if (record->windows) {
        if (record->has("rating")) meta.rating = record->object["rating"].get<std::int64_t>();
        meta.keywords = record->text("keywords");
    }
    return meta;
}

std::string merge_keywords(const std::string& old_text, const std::string& new_text) {
    std::vector<std::string> parts;
    auto split = [&parts](const std::string& text) {
        std::size_t start = 0;
        while (true) {
            const std::size_t at = text.find(';', start);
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

std::optional<std::string> exif_date_time(const std::string& text) {
    // YYYY-MM-DD(T| )HH:MM:SS(.fraction)?(Z|±HH:MM)
    auto digits = [&text](std::size_t at, std::size_t n) {
        if (text.size() < at + n) return false;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    if (!digits(0, 4) || text.size() < 20 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    const std::string_view rest = std::string_view(text).substr(at);
    const bool zulu = rest == "Z" || rest == "z";
    const bool offset = rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
                        digits(at + 1, 2) && rest[3] == ':' && digits(at + 4, 2);
    if (!zulu && !offset) return std::nullopt;
    return text.substr(0, 4) + ":" + text.substr(5, 2) + ":" + text.substr(8, 2) + " " +
           text.substr(11, 8);
}

utils::Result<void> Image::update_exif(const Connection& conn, std::vector<std::int32_t> ids,
                                const json& edits_json, bool replace_keywords, const Spawn& spawn) {
    ids = sorted_unique(std::move(ids));
    if (ids.empty()) return utils::ok();
    auto edits = read_record(edits_json);
    if (!edits) return utils::Error("unreadable metadata edits");

    Params params(ids.begin(), ids.end());
    auto rows = conn.query(
        "SELECT id, path, file_hash, description, keywords, exif, location, latitude, longitude, "
        "rating, date_time FROM images WHERE id IN " + placeholders(ids.size()),
        params);
    if (!rows) return std::move(rows).error();

    struct Update {
        std::int32_t id;
        Params columns;
    };
    std::vector<Update> updates;
    std::vector<ChangeFileData> jobs;
    for (const Row& row : *rows) {
        Value description = row.at(3);
        Value keywords = row.at(4);
        Value location = row.at(6);
        Value latitude = row.at(7);
        Value longitude = row.at(8);
        Value rating = row.at(9);
        Value date_time = row.at(10);

        if (edits->has("description")) {
            description = Value(blank_filtered(edits->text("description")));
        }
        if (edits->gps) {
            location = Value(blank_filtered(edits->text("location")));
            latitude = Value(edits->object["latitude"].get<double>());
            longitude = Value(edits->object["longitude"].get<double>());
        }
        if (edits->has("datetime_original")) date_time = Value(*edits->text("datetime_original"));
        if (edits->windows && edits->has("rating")) {
            rating = Value(edits->object["rating"].get<std::int64_t>());
        }
        if (edits->windows && edits->has("keywords")) {
            const std::string given = *edits->text("keywords");
            if (replace_keywords || keywords.is_null()) {
                keywords = Value(given);
            } else {
                keywords = Value(merge_keywords(*keywords.text(), given));
            }
        }

        std::optional<ExifRecord> stored;
        if (auto text = optional_text(row.at(5))) {
            auto parsed = json::parse(*text, nullptr, false);
            stored = read_record(parsed);
            if (!stored) {
                utils::log::warn(LOG_TARGET, "stored metadata of image {} is unreadable, replaced",
                                 *row.at(0).integer());
            }
        }
        const json merged = stored ? merge_record(*stored, *edits, replace_keywords) : edits_json;

        const auto id = static_cast<std::int32_t>(*row.at(0).integer());
        updates.push_back({id, {description, keywords, merged.dump(), location, latitude,
                                longitude, rating, date_time, id}});
        jobs.push_back(file_job(merged, *row.at(1).text(), *row.at(2).text()));
    }

    auto committed = conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const Update& update : updates) {
            auto r = tx.execute(
                "UPDATE images SET description = ?, keywords = ?, exif = ?, location = ?, "
                "latitude = ?, longitude = ?, rating = ?, date_time = ? WHERE id = ?",
                update.columns);
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
    if (!committed) return committed;
    start_writer(conn, std::move(jobs), spawn);
    return utils::ok();
}

utils::Result<void> Image::clear_exif(const Connection& conn, std::vector<std::int32_t> ids,
                               const Spawn& spawn) {
    ids = sorted_unique(std::move(ids));
    if (ids.empty()) return utils::ok();
    Params params(ids.begin(), ids.end());
    auto rows = conn.query("SELECT id, path, file_hash FROM images WHERE id IN " +
                               placeholders(ids.size()),
                           params);
    if (!rows) return std::move(rows).error();

    std::vector<ChangeFileData> jobs;
    auto committed = conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const Row& row : *rows) {
            jobs.push_back({std::nullopt, true, *row.at(1).text(), *row.at(2).text()});
            auto r = tx.execute(
                "UPDATE images SET description = NULL, keywords = NULL, location = NULL, "
                "latitude = NULL, longitude = NULL, rating = NULL, exif = NULL WHERE id = ?",
                {row.at(0)});
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
    if (!committed) return committed;
    start_writer(conn, std::move(jobs), spawn);
    return utils::ok();
}

utils::Result<void> Image::update_exif_by_dir_id(const Connection& conn,
                                          const std::vector<std::int32_t>& dir_ids,
                                          const json& edits, bool replace_keywords,
                                          const Spawn& spawn) {
    auto ids = image_ids_of_albums(conn, dir_ids);
    if (!ids) return std::move(ids).error();
    return update_exif(conn, std::move(*ids), edits, replace_keywords, spawn);
}

utils::Result<void> Image::clear_exif_by_dir_id(const Connection& conn,
                                         const std::vector<std::int32_t>& dir_ids,
                                         const Spawn& spawn) {
    auto ids = image_ids_of_albums(conn, dir_ids);
    if (!ids) return std::move(ids).error();
    return clear_exif(conn, std::move(*ids), spawn);
}

utils::Result<void> change_exif(std::vector<ChangeFileData> jobs, const Connection& conn) {
    struct Changed {
        std::string new_hash;
        std::string path;
        std::string old_hash;
    };
    std::vector<Changed> changed;
    for (ChangeFileData& job : jobs) {
        utils::Result<void> written = utils::ok();
        if (!job.exif) {
            written = clear_exif_tags(job.path);
        } else if (!job.writable) {
            written = utils::Error("数据不可写");
        } else {
            written = write_exif_tags(job.path, *job.exif);
        }
        if (!written) {
            utils::log::error(LOG_TARGET, "exif write error:{}", written.error().describe());
            continue;
        }
        auto hash = content_hash(job.path);
        if (!hash || *hash == job.file_hash) continue;
        changed.push_back({std::move(*hash), std::move(job.path), std::move(job.file_hash)});
    }

    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        auto run = [&tx](std::string_view sql, const Params& params) {
            if (auto r = tx.execute(sql, params); !r) {
                utils::log::debug(LOG_TARGET, "hash move skipped: {}", r.error().describe());
            }
        };
        for (const Changed& c : changed) {
            run("UPDATE images SET file_hash = ? WHERE file_hash = ? AND path = ?",
                {c.new_hash, c.old_hash, c.path});
            // Faces and the embedding stay with the old content while another row still has it.
            run("UPDATE faces SET file_hash = ? WHERE file_hash = ? AND NOT EXISTS "
                "(SELECT 1 FROM images WHERE file_hash = ?)",
                {c.new_hash, c.old_hash, c.old_hash});
            run("UPDATE embeddings SET file_hash = ? WHERE file_hash = ? AND NOT EXISTS "
                "(SELECT 1 FROM images WHERE file_hash = ?) AND NOT EXISTS "
                "(SELECT 1 FROM embeddings WHERE file_hash = ?)",
                {c.new_hash, c.old_hash, c.old_hash, c.new_hash});
            run("UPDATE virtual_files SET file_hash = ? WHERE file_hash = ? AND path = ?",
                {c.new_hash, c.old_hash, c.path});
        }
        return utils::ok();
    });
}

}  // namespace tesvani::database::items::images
