/*
 * Removes images from the library, either for good, with their faces, persons and album entries
 * brought into line, or softly by setting deleted_at. delete_one changes rows only and returns a
 * Removal listing the files and albums still to be handled; its callers commit, delete the face
 * crops and then recount the albums. When photos go to the desktop trash, each id has its own
 * transaction and the move comes before the commit, so a failure on either side can be undone. A
 * separate clean-up drops the rows of photos that are gone from disk, after checking that their
 * folder or drive is really there.
 */
#include "database/items/images_remove.h"

#include "database/connection.h"
#include "database/items/images.h"
#include "database/items/persons.h"
#include "database/items/virtual_directories.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::database::items::images {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::items::images";
// Up to this many missing rows go in one DELETE with a placeholder for each id; a longer list is
// deleted row by row in a transaction.
constexpr std::size_t MISSING_SINGLE_STATEMENT_MAX = 200;

// Null becomes 0, which the code below reads as "no person" when it stands in a person_id.
std::int32_t int_of(const Value& v) { return static_cast<std::int32_t>(v.integer().value_or(0)); }
std::string text_of(const Value& v) { return v.text() ? *v.text() : std::string{}; }

// A file-system query that follows symbolic links, as the existence tests ask.
bool exists_followed(const std::string& path) {
    // A link whose target is gone counts as absent, and so does a path that stat cannot reach for
    // another reason.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// in_list(3) gives "(?,?,?)". The caller returns before this when there are no ids, so the list is
// not empty.
std::string in_list(std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

// Moves a file to the desktop trash through GIO.
utils::Result<void> move_to_trash(const std::string& path) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                           &g_object_unref);
    GError* error = nullptr;
    // The GError belongs to this function once the call fails, so its message is copied before the
    // error is freed.
    if (g_file_trash(file.get(), nullptr, &error) == 0) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return utils::Error(std::move(message));
    }
    return utils::ok();
}

// A percent-escaped path of a trash info file, decoded.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%20" becomes a space, and a multi-byte character comes back byte by byte. strtol must
        // use up both characters; otherwise the percent sign is kept as ordinary text, as in
        // "100%zz".
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = std::string(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Puts back the file that `move_to_trash` just moved from `path`: of the trash folders it can
// have used (the user's own, or the top-level ones of the file's drive), the newest entry whose
// info names the path goes back.
utils::Result<void> restore_from_trash(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, fs::path>> trashes;  // (trash folder, the folder its paths are relative to)
    // The user's own trash is paired with "/"; the trash folders of a drive are paired with the
    // drive's top folder, which their relative paths start from.
    trashes.emplace_back(fs::path(g_get_user_data_dir()) / "Trash", fs::path("/"));
    struct stat own {};
    if (::stat(fs::path(path).parent_path().c_str(), &own) == 0) {
        fs::path top = fs::path(path).parent_path();
        // Climbs until the parent lies on another device. For "/media/usb/a/b.jpg" on a drive
        // mounted at "/media/usb", top moves from "/media/usb/a" to "/media/usb" and stops there,
        // because "/media" has another st_dev. At "/" the parent equals the folder itself, which
        // ends the loop.
        for (fs::path up = top.parent_path(); up != top; top = up, up = top.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) != 0 || st.st_dev != own.st_dev) break;
        }
        const auto uid = std::to_string(::getuid());
        trashes.emplace_back(top / ".Trash" / uid, top);
        trashes.emplace_back(top / (".Trash-" + uid), top);
    }
    std::optional<std::pair<fs::path, fs::path>> newest;  // (info file, trashed file)
    fs::file_time_type newest_time{};
    for (const auto& [trash, base] : trashes) {
        std::error_code ec;
        // A trash folder that does not exist sets ec and gives an empty range, so the search goes
        // on with the next one.
        for (const auto& entry : fs::directory_iterator(trash / "info", ec)) {
            if (entry.path().extension() != ".trashinfo") continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (!line.starts_with("Path=")) continue;
                const fs::path named = unescape(std::string_view(line).substr(5));
                const fs::path original = named.is_absolute() ? named : base / named;
                // Both paths are normalised as text, so a doubled slash or a "." does not hide a
                // match. An info file names one original, so the break moves on to the next entry.
                if (original.lexically_normal() != fs::path(path).lexically_normal()) break;
                const auto when = fs::last_write_time(entry.path(), ec);
                // Several photos may have been trashed from the same path at different times; the
                // latest info file belongs to the move being undone.
                if (!ec && (!newest || when >= newest_time)) {
                    newest_time = when;
                    // stem() takes off only ".trashinfo": "info/b.jpg.trashinfo" leads to
                    // "files/b.jpg".
                    newest = {entry.path(), trash / "files" / entry.path().stem()};
                }
                break;
            }
        }
    }
    if (!newest) return utils::Error(fmt::format("{} is not found in the trash", path));
    std::error_code ec;
    // The photo moves before its info file is removed. If the rename fails, both are still in the
    // trash and can be restored from there.
    fs::rename(newest->second, path, ec);
    if (ec) return utils::Error(ec.message()).context(fmt::format("move {} back from the trash", path));
    fs::remove(newest->first, ec);
    return utils::ok();
}

}  // namespace

// Works inside the caller's transaction and touches no file, so dropping the transaction undoes
// all of it. The files to remove and the albums to recount are handed back in the Removal.
utils::Result<Removal> Image::delete_one(Session& tx, std::int32_t id, bool trash) {
    Removal removal;
    auto image = tx.query_one("SELECT id, path, file_hash FROM images WHERE id = ?", {id});
    if (!image) return std::move(image).error();
    // An unknown id is a success with nothing to do, so an id listed twice does no harm the second
    // time.
    if (!*image) return removal;
    const std::string path = text_of((*image)->at(1));
    const std::string hash = text_of((*image)->at(2));

    // Read before the row is deleted, so the image itself is counted: a size of 1 means no other
    // row has this content.
    auto same = tx.query("SELECT id, path FROM images WHERE file_hash = ? ORDER BY id", {hash});
    if (!same) return std::move(same).error();
    const bool last_of_content = same->size() == 1;

    if (auto r = tx.execute("DELETE FROM images WHERE id = ?", {id}); !r) return std::move(r).error();

    // The albums must be noted while their entries still exist; further down the entries may be
    // deleted or moved to another path.
    auto members = tx.query("SELECT parent_id FROM virtual_files WHERE file_hash = ?", {hash});
    if (!members) return std::move(members).error();
    for (const Row& row : *members) removal.album_ids.push_back(int_of(row.at(0)));

    // Album entries and faces belong to the content hash, not to one row. They go only with the
    // last copy, since another row with the same hash still needs them.
    if (last_of_content) {
        if (auto r = tx.execute("DELETE FROM virtual_files WHERE file_hash = ?", {hash}); !r) {
            return std::move(r).error();
        }
        auto faces = tx.query("SELECT id, path, person_id FROM faces WHERE file_hash = ? ORDER BY id",
                              {hash});
        if (!faces) return std::move(faces).error();
        for (const Row& face : *faces) {
            const std::int32_t face_id = int_of(face.at(0));
            const std::int32_t person_id = int_of(face.at(2));
            if (person_id != 0) {
                auto of_person = tx.query(
                    "SELECT id, path FROM faces WHERE person_id = ? ORDER BY id", {person_id});
                if (!of_person) return std::move(of_person).error();
                // The face being removed is still in this list, so one entry means that the person
                // has no other face.
                if (of_person->size() <= 1) {
                    // The user's person stays, without faces; only the grouping's own goes.
                    auto r = tx.execute(
                        fmt::format("DELETE FROM persons WHERE id = ? AND {}", persons::MACHINE_ONLY), {person_id});
                    if (r) {
                        // Runs after the DELETE on purpose: if the person was deleted, this
                        // matches no row; if the DELETE spared them, it clears their counts and
                        // their face.
                        r = tx.execute("UPDATE persons SET faces = 0, images = 0, face = NULL WHERE id = ?",
                                       {person_id});
                    }
                    if (!r) return std::move(r).error();
                } else {
                    // The first other face in id order becomes the person's face, and the count
                    // drops by one. A person with faces 4, 7 and 9 who loses 4 gets a count of 2
                    // and the path of face 7.
                    for (const Row& other : *of_person) {
                        if (int_of(other.at(0)) == face_id) continue;
                        if (auto r = tx.execute(
                                "UPDATE persons SET faces = ?, face = ? WHERE id = ?",
                                {static_cast<std::int64_t>(of_person->size()) - 1, other.at(1),
                                 person_id});
                            !r) {
                            return std::move(r).error();
                        }
                        break;
                    }
                }
            }
            // Has to happen before the next face is handled. If the photo shows the same person
            // twice, the second round must count without the first face, or the total would come
            // out too high.
            if (auto r = tx.execute("DELETE FROM faces WHERE id = ?", {face_id}); !r) {
                return std::move(r).error();
            }
            // Only noted here; the crop file is deleted after the commit, so a rollback does not
            // leave a face row without its picture.
            if (!face.at(1).is_null()) removal.face_crops.push_back(text_of(face.at(1)));
        }
    }

    // Stays null when the last copy goes, which clears the cover of albums that showed this photo.
    // Otherwise it becomes the path of the remaining copy with the lowest id.
    Value new_cover;
    if (!last_of_content) {
        for (const Row& row : *same) {
            if (int_of(row.at(0)) != id) {
                new_cover = row.at(1);
                break;
            }
        }
        // The albums keep the photo: their members at the removed path follow its content to
        // the copy that stays, as the missing-file clean-up has them do.
        const std::string copy = text_of(new_cover);
        // An album that holds the copy already keeps that one member.
        if (auto r = tx.execute("DELETE FROM virtual_files WHERE path = ?1 AND parent_id IN "
                                "(SELECT parent_id FROM virtual_files WHERE path = ?2)",
                                {path, copy});
            !r) {
            return std::move(r).error();
        }
        // Follows the DELETE above so that no album ends up with the copy twice. An album holding
        // both paths has just lost the removed one; an album holding only the removed path has
        // that entry changed to the copy's path and file name.
        if (auto r = tx.execute("UPDATE virtual_files SET path = ?, name = ? WHERE path = ?",
                                {copy, std::filesystem::path(copy).filename().string(), path});
            !r) {
            return std::move(r).error();
        }
    }
    if (auto r = tx.execute(
            "UPDATE virtual_directories SET cover = ?, files = files - 1 WHERE cover = ?",
            {new_cover, path});
        !r) {
        return std::move(r).error();
    }

    // Only a request to the caller. Without trash it stays unset, and the photo file is left where
    // it is on disk.
    if (trash) removal.photo_to_trash = path;
    return removal;
}

// Meant to run after the commit. One failure does not stop the rest: a crop that cannot be deleted
// is only logged, while the first photo that cannot be moved becomes the returned error.
utils::Result<void> apply_removal_files(const std::vector<Removal>& removals) {
    std::optional<utils::Error> first_error;
    for (const Removal& removal : removals) {
        for (const std::string& crop : removal.face_crops) {
            // A crop that is already gone is not an error; there is nothing left to delete.
            if (!exists_followed(crop)) continue;
            std::error_code ec;
            std::filesystem::remove(crop, ec);
            if (ec) {
                utils::log::error(LOG_TARGET, "删除人脸文件失败: \"{}\", {}", crop, ec.message());
            }
        }
        if (removal.photo_to_trash && exists_followed(*removal.photo_to_trash)) {
            if (auto r = move_to_trash(*removal.photo_to_trash); !r) {
                utils::log::error(LOG_TARGET, "删除文件失败: \"{}\", {}", *removal.photo_to_trash,
                           r.error().describe());
                if (!first_error) first_error = std::move(r).error();
            }
        }
    }
    if (first_error) return std::move(*first_error);
    return utils::ok();
}

namespace {

// The removals that were committed, and the first failure.
struct TrashOutcome {
    // Both members can be filled at once: some photos may have been removed before or after
    // another one failed.
    std::vector<Removal> done;
    std::optional<utils::Error> first_error;
};

// Removes the rows of each id in a transaction of its own and moves the photo to the desktop
// trash before that commit: a photo whose move fails keeps every row, so the reply and the
// library agree. The face crops of the committed removals go afterwards. Every id is tried.
TrashOutcome delete_each_to_trash(const Connection& conn, const std::vector<std::int32_t>& ids) {
    std::vector<Removal> done;
    std::optional<utils::Error> first_error;
    for (const std::int32_t id : ids) {
        auto tx = conn.begin();
        if (!tx) {
            first_error = std::move(tx).error();
            break;
        }
        // The rows are deleted first but not committed, so a database error shows up before the
        // photo has been touched.
        auto removal = Image::delete_one(*tx, id, true);
        if (!removal) {
            first_error = std::move(removal).error();
            break;
        }
        const auto photo = std::move(removal->photo_to_trash);
        // Moving from an optional leaves it holding a moved-from text, so it is reset explicitly.
        // Otherwise apply_removal_files would still see a photo to move.
        removal->photo_to_trash.reset();
        // A photo that is no longer on disk needs no move, and its rows are removed all the same.
        // The flag also tells the commit failure below whether there is something to bring back.
        const bool moved = photo && exists_followed(*photo);
        if (moved) {
            if (auto moved = move_to_trash(*photo); !moved) {
                auto error = std::move(moved).error().context(fmt::format("move {} to the trash", *photo));
                utils::log::error(LOG_TARGET, "{}; its rows are kept", error.describe());
                if (!first_error) first_error = std::move(error);
                continue;  // the transaction is dropped: the rows stay
            }
        }
        // Until this succeeds the deletions are not final, which is why the move comes first: a
        // file can be fetched back from the trash, but committed deletions cannot be rolled back.
        if (auto committed = tx->commit(); !committed) {
            auto error = std::move(committed).error().context(
                fmt::format("remove the rows of {}", photo.value_or(std::to_string(id))));
            // The rows stay, so the photo comes back from the trash.
            if (photo && moved) {
                if (auto back = restore_from_trash(*photo); !back) {
                    error = std::move(error).context(fmt::format("and it stays in the trash: {}", back.error().describe()));
                }
            }
            utils::log::error(LOG_TARGET, "{}; its rows are kept", error.describe());
            if (!first_error) first_error = std::move(error);
            continue;
        }
        // Only committed removals get here, so face crops are not deleted for rows that were kept.
        done.push_back(std::move(*removal));
    }
    // Also reached after a break above, so the crops of the removals committed so far are still
    // deleted. An earlier error takes precedence over one from this step.
    if (auto files = apply_removal_files(done); !files && !first_error) first_error = std::move(files).error();
    return {std::move(done), std::move(first_error)};
}

// Brings the counts and covers of the albums that lost photos up to date.
void recount_albums(const Connection& conn, const std::vector<Removal>& removals) {
    if (removals.empty()) return;
    // Stale album counts are not worth failing a removal that is already committed. The albums
    // that lost their members are recounted by id: the sweep only sees albums with members.
    for (const Removal& removal : removals) {
        for (const std::int32_t album : removal.album_ids) {
            (void)virtual_directories::VirtualDirectory::update_files(conn, album);
        }
    }
    (void)virtual_directories::VirtualDirectory::auto_clean(conn);
    (void)virtual_directories::VirtualDirectory::update_stale_files(conn);
}

}  // namespace

// With trash it uses the same path as a list of ids, with a list of one. Without it, the rows go
// in one transaction and the face crops follow after the commit.
utils::Result<void> Image::delete_committed(const Connection& conn, std::int32_t id, bool trash) {
    if (trash) {
        auto outcome = delete_each_to_trash(conn, {id});
        recount_albums(conn, outcome.done);
        if (outcome.first_error) return std::move(*outcome.first_error);
        return utils::ok();
    }
    auto removal = conn.transaction([&](Session& tx) { return delete_one(tx, id, trash); });
    if (!removal) return std::move(removal).error();
    std::vector<Removal> done{std::move(*removal)};
    auto files = apply_removal_files(done);
    // The albums are recounted before the file result is returned, because the rows are gone even
    // if a file step failed.
    recount_albums(conn, done);
    return files;
}

// The flag also changes what a failure means: without trash all ids share one transaction and one
// failure keeps every row, while with trash each id is committed by itself and the others can
// still go.
utils::Result<void> Image::delete_ids(const Connection& conn, const std::vector<std::int32_t>& ids,
                               bool trash) {
    if (ids.empty()) return utils::Error("请选择要删除的记录！");
    if (trash) {
        auto outcome = delete_each_to_trash(conn, ids);
        // The photos whose move went through are gone even when another's failed.
        recount_albums(conn, outcome.done);
        if (outcome.first_error) return std::move(*outcome.first_error);
        return utils::ok();
    }
    auto removals = conn.transaction([&](Session& tx) -> utils::Result<std::vector<Removal>> {
        std::vector<Removal> out;
        for (const std::int32_t id : ids) {
            auto r = delete_one(tx, id, trash);
            // The error leaves the transaction, so the removals collected so far are dropped too
            // and none of their files is touched.
            if (!r) return std::move(r).error();
            out.push_back(std::move(*r));
        }
        return out;
    });
    if (!removals) return std::move(removals).error();
    auto files = apply_removal_files(*removals);
    recount_albums(conn, *removals);
    return files;
}

// Empties the set of soft-deleted images. Unlike delete_ids, it treats having nothing to remove as
// a success.
utils::Result<void> Image::delete_all_marked(const Connection& conn, bool trash) {
    auto marked = conn.query("SELECT id FROM images WHERE deleted_at IS NOT NULL");
    if (!marked) return std::move(marked).error();
    if (trash) {
        std::vector<std::int32_t> ids;
        for (const Row& row : *marked) ids.push_back(int_of(row.at(0)));
        auto outcome = delete_each_to_trash(conn, ids);
        recount_albums(conn, outcome.done);
        if (outcome.first_error) return std::move(*outcome.first_error);
        return utils::ok();
    }
    auto removals = conn.transaction([&](Session& tx) -> utils::Result<std::vector<Removal>> {
        std::vector<Removal> out;
        for (const Row& row : *marked) {
            auto r = delete_one(tx, int_of(row.at(0)), trash);
            if (!r) return std::move(r).error();
            out.push_back(std::move(*r));
        }
        return out;
    });
    if (!removals) return std::move(removals).error();
    auto files = apply_removal_files(*removals);
    recount_albums(conn, *removals);
    return files;
}

// The soft counterpart of delete_one: faces, persons and the image get a deleted_at time instead
// of being deleted, and no file is touched. It works in the caller's transaction.
utils::Result<void> Image::disable_ext(Session& tx, std::int32_t id) {
    auto image = tx.query_one("SELECT file_hash, deleted_at FROM images WHERE id = ?", {id});
    if (!image) return std::move(image).error().context("获取图片数据失败");
    // Disabling twice would lower the person counts twice.
    if (!*image || !(*image)->at(1).is_null()) return utils::ok();
    // Kept as a Value rather than a text, so a null hash stays null; in SQL "= NULL" matches
    // nothing, and no faces are found for it.
    const Value hash = (*image)->at(0);

    auto faces = tx.query(
        "SELECT id, person_id, deleted_at FROM faces WHERE file_hash = ? ORDER BY id", {hash});
    if (!faces) return std::move(faces).error().context("获取图片人脸数据失败");
    for (const Row& face : *faces) {
        // A face disabled earlier is no longer part of its person's live count and must not lower
        // it again.
        if (!face.at(2).is_null()) continue;
        const std::int32_t face_id = int_of(face.at(0));
        const std::int32_t person_id = int_of(face.at(1));
        if (person_id != 0) {
            auto live = tx.query(
                "SELECT id, path FROM faces WHERE person_id = ? AND deleted_at IS NULL ORDER BY id",
                {person_id});
            if (!live) return std::move(live).error().context("获取图片人脸数据失败");
            // The face being disabled is still live here, so one entry means the person has no
            // other live face.
            if (live->size() <= 1) {
                // The user's person stays in the list, without live faces.
                auto r = tx.execute(
                    fmt::format("UPDATE persons SET deleted_at = CURRENT_TIMESTAMP WHERE id = ? AND {}",
                                persons::MACHINE_ONLY),
                    {person_id});
                if (r) {
                    // Covers exactly the persons the first UPDATE passed over. NOT is put straight
                    // in front of the text, so MACHINE_ONLY has to read as a single term.
                    r = tx.execute(fmt::format("UPDATE persons SET faces = 0 WHERE id = ? AND NOT {}",
                                               persons::MACHINE_ONLY),
                                   {person_id});
                }
                if (!r) return std::move(r).error().context("禁用图片人脸数据失败");
            } else {
                // As in delete_one, the first other live face represents the person from now on,
                // and the count is one less than the list.
                for (const Row& other : *live) {
                    if (int_of(other.at(0)) == face_id) continue;
                    if (auto r = tx.execute("UPDATE persons SET faces = ?, face = ? WHERE id = ?",
                                            {static_cast<std::int64_t>(live->size()) - 1,
                                             other.at(1), person_id});
                        !r) {
                        return std::move(r).error().context("更新图片人脸数据失败");
                    }
                    break;
                }
            }
        }
        // Written before the next face is looked at, because the live query filters on this
        // column. With two faces of one person in the photo, the second round then no longer
        // counts the first.
        if (auto r = tx.execute("UPDATE faces SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?",
                                {face_id});
            !r) {
            return std::move(r).error().context("禁用图片人脸数据失败");
        }
    }
    if (auto r = tx.execute("UPDATE images SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
        !r) {
        return std::move(r).error().context("禁用图片数据失败");
    }
    // Album pages do not list the trash.
    return virtual_directories::VirtualDirectory::update_files_of_image(tx, id);
}

// All ids share one transaction, so a failure on one leaves none disabled. An id given twice is
// skipped the second time, when disable_ext finds it already marked.
utils::Result<void> Image::disable_ids(const Connection& conn, const std::vector<std::int32_t>& ids) {
    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const std::int32_t id : ids) {
            if (auto r = disable_ext(tx, id); !r) {
                return std::move(r).error().context("禁用图片数据失败");
            }
        }
        return utils::ok();
    });
}

namespace {

// Unknown is kept apart from NotFound because only a photo known to be gone may lose its row.
enum class FileState { Present, NotFound, Unknown };

struct FileCheck {
    FileState state;
    std::string error;
};

FileCheck check_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {FileState::Present, {}};
    // errno is copied at once, since a later call may change it. ENOENT and ENOTDIR show that the
    // path does not exist; other errors, such as a denied access, say nothing about the photo.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {FileState::NotFound, {}};
    return {FileState::Unknown, std::strerror(err)};
}

// Why a library folder cannot be trusted to tell a deleted photo from an absent drive; none when
// it can. An unmounted drive leaves its mount point behind as an empty folder, or as a folder of
// the parent's drive that holds none of the photos it held.
std::optional<std::string> unreachable_reason(const std::string& path, bool holds_a_known_photo) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "it is not there";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    std::error_code ec;
    // On an error is_empty returns false and sets ec, so ec is tested as well; it then also picks
    // the message.
    if (std::filesystem::is_empty(path, ec) || ec) return ec ? "it cannot be listed" : "it is empty";
    if (holds_a_known_photo) return std::nullopt;
    const auto parent = std::filesystem::path(path).parent_path();
    struct stat up {};
    // The same st_dev as the parent means nothing is mounted here. With "/mnt/photos" unmounted, a
    // stray file keeps the folder from being empty, but it lies on the drive of "/mnt". A normal
    // library folder whose photos were all deleted while other files remain looks the same, and
    // its rows are kept too.
    if (::stat(parent.c_str(), &up) == 0 && up.st_dev == st.st_dev) {
        return "none of its photos is there and it is on its parent folder's drive";
    }
    return std::nullopt;
}

// Why a folder below a library folder looks like a drive that is not there; none when it can be
// trusted. A folder that is gone was removed; an unmounted drive leaves its mount point empty, and
// a drive mounted there that holds none of the folder's photos is another one.
std::optional<std::string> offline_mount_reason(const std::string& path, bool holds_a_known_photo) {
    struct stat st {};
    // Here a missing folder gives no reason, unlike at the library folder itself: the user may
    // have removed a sub-folder, and its rows should then go.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_empty(path, ec) || ec) return ec ? "it cannot be listed" : "it is empty";
    if (holds_a_known_photo) return std::nullopt;
    struct stat up {};
    const auto parent = std::filesystem::path(path).parent_path();
    // The device test is the reverse of the one for library folders. A sub-folder on its parent's
    // drive that lost all its photos is an ordinary one, but a different device with none of them
    // suggests that another drive is mounted there.
    if (::stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev) {
        return "none of its photos is there and it is another drive";
    }
    return std::nullopt;
}

// The library folder that holds `path`: the longest folder row that is a whole-component prefix.
std::string library_root(const std::vector<std::string>& folders, const std::string& path,
                         const std::string& recorded_folder) {
    std::string best;
    for (const std::string& folder : folders) {
        // The path must be longer than the folder, which also makes the later access to
        // path[folder.size()] valid. Shorter or equal candidates cannot improve on best.
        if (folder.empty() || folder.size() <= best.size() || path.size() <= folder.size()) continue;
        if (path.compare(0, folder.size(), folder) != 0) continue;
        // The next character must be a slash, so "/pics" does not hold "/pics2/a.jpg". With
        // "/pics" and "/pics/trip" both listed, "/pics/trip/a.jpg" belongs to "/pics/trip".
        if (folder.back() != '/' && path[folder.size()] != '/') continue;
        best = folder;
    }
    if (!best.empty()) return best;
    // Without a matching folder row, the folder recorded with the image is used, and failing that
    // the one the file lies in, so each photo still gets a root to be judged by.
    if (!recorded_folder.empty()) return recorded_folder;
    return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// Works in two passes: the first checks every file and notes which folders still hold a photo, the
// second decides which of the missing ones may go. The decision needs the complete picture, so the
// passes cannot be merged.
utils::Result<void> Image::delete_missing(const Connection& conn) {
    auto rows = conn.query("SELECT id, path, folder FROM images");
    if (!rows) return std::move(rows).error();
    auto folder_rows = conn.query("SELECT path FROM folders");
    std::vector<std::string> folders;
    // If the folder rows cannot be read, the list stays empty and library_root falls back on the
    // folder recorded with each image.
    if (folder_rows) {
        for (const Row& row : *folder_rows) folders.push_back(text_of(row.at(0)));
    }

    // Rows are first sorted by their library folder; whether a folder can be trusted depends on
    // whether any of its photos is still there.
    struct RootRows {
        bool holds_a_known_photo = false;
        std::vector<std::pair<std::int32_t, std::string>> gone;
    };
    std::map<std::string, RootRows> roots;
    // The folders below a library folder that still hold one of their photos.
    std::set<std::string> held;
    for (const Row& row : *rows) {
        const std::string path = text_of(row.at(1));
        const FileCheck check = check_file(path);
        if (check.state == FileState::Unknown) {
            utils::log::error(LOG_TARGET, "cannot check image file \"{}\", row kept: {}", path, check.error);
            continue;
        }
        const auto root_path = library_root(folders, path, text_of(row.at(2)));
        auto& root = roots[root_path];
        if (check.state == FileState::Present) {
            root.holds_a_known_photo = true;
            // Marks the folders between the photo and its root: for root "/pics" and
            // "/pics/2024/may/a.jpg" these are "/pics/2024/may" and "/pics/2024". The length test
            // stops at the root itself.
            for (auto up = std::filesystem::path(path).parent_path(); up.string().size() > root_path.size();
                 up = up.parent_path()) {
                // If the folder is already marked, an earlier photo has marked those above it as
                // well, so the climb can stop.
                if (!held.insert(up.string()).second) break;
            }
        } else {
            root.gone.emplace_back(int_of(row.at(0)), path);
        }
    }
    std::vector<std::int32_t> missing;
    std::map<std::string, std::optional<std::string>> sub_reasons;
    std::map<std::string, std::size_t> kept_below;
    for (const auto& [root, found] : roots) {
        if (found.gone.empty()) continue;
        // One reason at the root keeps all its missing rows, without looking at the folders below.
        if (auto reason = unreachable_reason(root, found.holds_a_known_photo)) {
            utils::log::error(LOG_TARGET, "library folder \"{}\" is not reachable ({}), {} rows kept", root, *reason,
                              found.gone.size());
            continue;
        }
        for (const auto& [id, path] : found.gone) {
            // A drive mounted below the library folder is judged like one mounted at it, from the
            // top folder down.
            std::vector<std::string> ups;
            // Collected from the inside out and therefore walked backwards below, so that the
            // outermost unreachable folder is the one named and counted.
            for (auto up = std::filesystem::path(path).parent_path(); up.string().size() > root.size();
                 up = up.parent_path()) {
                ups.push_back(up.string());
            }
            std::optional<std::string> offline;
            for (auto it = ups.rbegin(); it != ups.rend() && !offline; ++it) {
                // fresh is true only the first time a folder turns up, so its file system checks
                // run once however many photos are missing below it. A stored empty reason means
                // nothing speaks against the folder.
                auto [cached, fresh] = sub_reasons.try_emplace(*it);
                if (fresh) cached->second = offline_mount_reason(*it, held.contains(*it));
                // For a missing "/pics/usb/a/b.jpg" under root "/pics", "/pics/usb" is judged
                // first. If it is an empty mount point, the row is kept and "/pics/usb/a" is not
                // examined.
                if (cached->second) offline = *it;
            }
            if (offline) {
                ++kept_below[*offline];
            } else {
                missing.push_back(id);
            }
        }
    }
    for (const auto& [folder, count] : kept_below) {
        // A folder enters kept_below only after a reason was stored for it, so the optional read
        // here holds a value.
        utils::log::error(LOG_TARGET, "folder \"{}\" is not reachable ({}), {} rows kept", folder,
                          *sub_reasons[folder], count);
    }

    if (missing.empty()) return utils::ok();
    if (missing.size() <= MISSING_SINGLE_STATEMENT_MAX) {
        Params params(missing.begin(), missing.end());
        auto r = conn.execute("DELETE FROM images WHERE id IN " + in_list(missing.size()), params);
        if (!r) return std::move(r).error();
        return utils::ok();
    }
    // One transaction for the whole long list: if a row cannot be deleted, the earlier deletions
    // are dropped with it.
    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const std::int32_t id : missing) {
            if (auto r = tx.execute("DELETE FROM images WHERE id = ?", {id}); !r) {
                return std::move(r).error();
            }
        }
        return utils::ok();
    });
}

}  // namespace tesvani::database::items::images
