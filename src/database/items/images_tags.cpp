/*
 * Clears the tags of images, for chosen folders or the whole table, then rebuilds the stored tag
 * list from what is left. The folder test comes as SQL text plus its bound values, and both must
 * stay in step: three placeholders, three values. Clearing has to run before the rebuild in the
 * shared transaction, so that the list is read from the surviving tags only.
 */
#include "database/items/images_tags.h"

#include "database/connection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace tesvani::database::items::images {

// Comparing with substr rather than LIKE makes % and _ in a folder name match only themselves.
std::string folder_test_sql() { return "(path = ? OR substr(path, 1, length(?)) = ?)"; }

// The values follow the placeholder order of `folder_test_sql`. A slash is added only when
// missing, so "/a" and "/a/" both give the prefix "/a/".
std::vector<std::string> folder_test_params(const std::string& folder) {
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    return {folder, prefix, prefix};
}

utils::Result<void> remove_tags(const Connection& conn,
                                const std::optional<std::vector<std::string>>& folders) {
    std::string sql = "UPDATE images SET tags = NULL WHERE tags IS NOT NULL";
    Params params;
    if (folders && !folders->empty()) {
        std::string any;
        for (const auto& folder : *folders) {
            if (!any.empty()) any += " OR ";
            any += folder_test_sql();
            for (auto& value : folder_test_params(folder)) params.emplace_back(std::move(value));
        }
        // AND binds tighter than OR: without the parentheses the NOT NULL test would cover the
        // first folder only.
        sql += " AND (" + any + ")";
    }
    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        if (auto cleared = tx.execute(sql, params); !cleared) return std::move(cleared).error();
        auto rows = tx.query("SELECT tags FROM images WHERE tags IS NOT NULL");
        if (!rows) return std::move(rows).error();
        std::vector<std::string> pieces;
        for (const Row& row : *rows) {
            const std::string* text = row.at(0).text();
            if (text == nullptr) continue;
            // "cat; dog" names the tags "cat" and "dog": the blanks around a piece and empty
            // pieces are no tags.
            std::size_t start = 0;
            for (;;) {
                const auto semicolon = text->find(';', start);
                // With no semicolon left the count is npos minus `start`, which substr cuts down
                // to the rest of the text.
                auto piece = std::string_view(*text).substr(start, semicolon - start);
                const auto first = piece.find_first_not_of(" \t\r\n");
                if (first != std::string_view::npos) {
                    piece = piece.substr(first, piece.find_last_not_of(" \t\r\n") - first + 1);
                    pieces.emplace_back(piece);
                }
                if (semicolon == std::string::npos) break;
                start = semicolon + 1;
            }
        }
        std::sort(pieces.begin(), pieces.end());
        // unique drops only equal neighbours, so the sort must come first.
        pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
        // The replace handler turns invalid UTF-8 in a tag into U+FFFD; the default one would
        // throw.
        const auto list = nlohmann::json(pieces).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
        if (auto stored = tx.execute("UPDATE kv SET value = ? WHERE key = 'tags'", {list}); !stored) {
            return std::move(stored).error();
        }
        return utils::ok();
    });
}

}  // namespace tesvani::database::items::images
