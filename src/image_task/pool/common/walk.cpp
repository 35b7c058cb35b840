/*
 * Turns a folder into tasks that read its pictures. The settings are resolved from the config, the
 * folder is walked, files already known by their metadata hash are dropped, and the rest is cut
 * into chunks queued on the workers. `spawn_directory_processing_tasks` runs these steps in that
 * order; the walk and the hash check block the calling thread, and the workers get nothing until
 * both are finished. Within the walk a file passes the UTF-8 check, then the ignore rules, then
 * the enabled formats, and that order decides which files are counted in the status.
 */
#include "image_task/pool/common/walk.h"

#include "database/items/images_exif_file.h"
#include "image_raw/image_raw.h"
#include "image_task/pool/common/chunk.h"
#include "image_task/status.h"
#include "utils/dir/walker.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::common::preprocessing";
// Used when neither config level lists formats. `collect_files` also walks them when the user's
// list leaves them out, so that such files are counted as passed over.
constexpr const char* DEFAULT_FORMATS[] = {"avif", "gif", "jpg", "jpeg", "png", "webp"};
// Pictures the program reads once the user enables their format.
constexpr const char* OPTIONAL_FORMATS[] = {"heic", "heif", "tif", "tiff"};

// The conversion cannot be undone, so a name that is not UTF-8 has to be turned away before its
// text is used as a path; in log messages the loss does no harm.
std::string path_text(const std::filesystem::path& path) { return utils::text::lossy_utf8(path.generic_string()); }

// The path for a message: UTF-8 as it is, every other byte (and a backslash) as \xNN.
std::string escaped_path(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The sequence length told by the lead byte: 0xC3 >> 5 is 6, so 2 bytes. 0 marks a byte
        // that cannot start a character, such as a stray continuation byte.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Control characters are escaped as well, so a newline in a name shows as \x0A and cannot
        // split the log line. A sequence cut off by the end of the text fails the length test and
        // is escaped byte by byte.
        if (length != 0 && c >= 0x20 && c != '\\' && c != 0x7F && i + length <= bytes.size() &&
            utils::text::is_valid_utf8(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        out += fmt::format("\\x{:02X}", c);
        ++i;
    }
    return out;
}

// The open folder of the files being looked at; AT_FDCWD when it cannot be opened.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() { close(); }

    int open(std::string_view path) {
        // Keeps one descriptor for as long as the folder stays the same. After a failed open `fd_`
        // is AT_FDCWD, so the next call tries again even for the same path.
        if (fd_ != AT_FDCWD && path == path_) return fd_;
        close();
        path_ = path;
        // O_PATH gives a handle that serves only as a base for relative lookups, which needs no
        // read permission on the folder itself.
        const int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        fd_ = fd < 0 ? AT_FDCWD : fd;
        return fd_;
    }

private:
    void close() {
        // AT_FDCWD is a marker and not an open descriptor, so it must not reach ::close.
        if (fd_ != AT_FDCWD) ::close(fd_);
        fd_ = AT_FDCWD;
    }
    std::string path_;
    int fd_ = AT_FDCWD;
};

bool is_regex_special(char c) {
    return std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos;
}

}  // namespace

ScanSettings ScanSettings::from(const config::Config& config) {
    ScanSettings out;
    const auto& scan = config.scan_option;
    // Each setting falls back by itself: the scan section may give the size while the formats come
    // from the top level. With neither level set, the size keeps the default of the struct.
    if (scan && scan->image_size_min) {
        out.image_size_min = *scan->image_size_min;
    } else if (config.image_size_min) {
        out.image_size_min = *config.image_size_min;
    }
    if (scan && scan->image_formats) {
        out.formats = *scan->image_formats;
    } else if (config.image_formats) {
        out.formats = *config.image_formats;
    } else {
        out.formats.assign(std::begin(DEFAULT_FORMATS), std::end(DEFAULT_FORMATS));
    }
    // Raw formats are added whichever list was chosen above, so leaving them out of the configured
    // formats does not disable them.
    for (auto raw : image_raw::supported_formats()) {
        // The copy is lowered in place; the lambda takes unsigned char because std::tolower is
        // undefined for negative values.
        std::transform(raw.begin(), raw.end(), raw.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.formats.push_back(std::move(raw));
    }
    if (scan && scan->ignore) out.ignore = *scan->ignore;
    return out;
}

std::optional<Glob> compile_glob(const std::string& glob) {
    Glob out;
    std::size_t i = 0;
    while (i < glob.size() && glob[i] == '!') {
        out.inverted = !out.inverted;
        ++i;
    }
    std::string re;
    int braces = 0;
    for (; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '\\') {
            // A backslash at the very end escapes nothing, so the glob is rejected.
            if (++i >= glob.size()) return std::nullopt;
            if (is_regex_special(glob[i])) re += '\\';
            re += glob[i];
        } else if (c == '*') {
            if (i + 1 < glob.size() && glob[i + 1] == '*') {
                const bool at_component_start = i == 0 || glob[i - 1] == '/';
                i += 1;
                if (at_component_start && i + 1 < glob.size() && glob[i + 1] == '/') {
                    re += "(?:.*/)?";
                    i += 1;
                } else {
                    re += ".*";
                }
            } else {
                re += "[^/]*";
            }
        } else if (c == '?') {
            re += "[^/]";
        } else if (c == '[') {
            std::size_t end = i + 1;
            if (end < glob.size() && (glob[end] == '!' || glob[end] == '^')) ++end;
            // A "]" directly after the opening, or after the negation, is a member of the class
            // and not its end: "[]a]" matches "]" or "a".
            if (end < glob.size() && glob[end] == ']') ++end;
            while (end < glob.size() && glob[end] != ']') ++end;
            // Beyond this point `end` is the index of the closing bracket, so the reads of glob[k]
            // below stay inside the text.
            if (end >= glob.size()) return std::nullopt;
            std::size_t k = i + 1;
            re += '[';
            if (glob[k] == '!' || glob[k] == '^') {
                re += '^';
                ++k;
            }
            for (; k < end; ++k) {
                // Brackets and backslashes are plain members here and need escaping for the
                // regular expression; "-" is copied as it is so that ranges such as "a-c" keep
                // working.
                if (glob[k] == '\\' || glob[k] == '[' || glob[k] == ']') re += '\\';
                re += glob[k];
            }
            re += ']';
            i = end;
        } else if (c == '{') {
            re += "(?:";
            ++braces;
        } else if (c == ',' && braces > 0) {
            // A comma or a closing brace outside any group does not reach these branches and is
            // matched literally. Counting the depth lets groups nest.
            re += '|';
        } else if (c == '}' && braces > 0) {
            re += ')';
            --braces;
        } else {
            if (is_regex_special(c)) re += '\\';
            re += c;
        }
    }
    // A group left open would give an unbalanced expression.
    if (braces != 0) return std::nullopt;
    try {
        // Can still throw for text that translated without trouble, such as a class with a
        // reversed range like "[z-a]".
        out.pattern = std::regex(re, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
    return out;
}

IgnoreRules::IgnoreRules(const std::vector<config::IgnoreConfig>& rules) {
    for (const auto& rule : rules) {
        // An empty text is found in every path, so a plain rule without content would drop the
        // whole folder.
        if (rule.content.empty()) continue;
        // `pattern` stays empty for plain-text rules. A Glob or Regex rule is stored only once its
        // pattern has compiled, which is what lets `matches` dereference it unchecked.
        Rule compiled{rule.kind, rule.content, std::nullopt, false};
        if (rule.kind == config::IgnoreKind::Regex) {
            try {
                compiled.pattern = std::regex(rule.content, std::regex::ECMAScript);
            } catch (const std::regex_error&) {
                continue;
            }
        } else if (rule.kind == config::IgnoreKind::Glob) {
            auto glob = compile_glob(rule.content);
            if (!glob) continue;
            compiled.pattern = std::move(glob->pattern);
            compiled.inverted = glob->inverted;
        }
        rules_.push_back(std::move(compiled));
    }
}

// One hit is enough to drop the file, so the order of the rules does not change the answer. Plain
// text and Regex rules may hit anywhere in the path, while a Glob rule has to cover all of it.
bool IgnoreRules::matches(const std::string& path) const {
    for (const auto& rule : rules_) {
        switch (rule.kind) {
            case config::IgnoreKind::None:
                if (path.find(rule.content) != std::string::npos) return true;
                break;
            case config::IgnoreKind::Glob:
                if (std::regex_match(path, *rule.pattern) != rule.inverted) return true;
                break;
            case config::IgnoreKind::Regex:
                if (std::regex_search(path, *rule.pattern)) return true;
                break;
        }
    }
    return false;
}

std::vector<std::string> collect_files(const std::string& folder, const ScanSettings& settings,
                                       std::stop_token stop) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    const std::filesystem::path root(path_text(folder));
    const IgnoreRules rules(settings.ignore);
    std::vector<std::string> files;
    auto unreadable = [](const std::filesystem::path& path) {
        utils::log::warn(LOG_TARGET, "文件夹无法读取，已跳过: {}", path_text(path));
    };
    // A copy a killed metadata edit left beside a photo is ours to remove.
    auto leftover = [](const std::filesystem::path& path) {
        if (database::items::images::remove_edit_leftover(path)) {
            utils::log::info(LOG_TARGET, "removed the leftover of an interrupted metadata edit: {}",
                             path_text(path));
        }
    };
    // Pictures of a format the user has not enabled are walked too, to be counted as passed over.
    const auto enabled = utils::dir::walker::prepare_extensions(settings.formats);
    // Wider than `enabled` on purpose: the walk has to yield the pictures that are then reported
    // as not enabled.
    std::vector<std::string> readable = settings.formats;
    readable.insert(readable.end(), std::begin(DEFAULT_FORMATS), std::end(DEFAULT_FORMATS));
    readable.insert(readable.end(), std::begin(OPTIONAL_FORMATS), std::end(OPTIONAL_FORMATS));
    for (const auto& path :
         utils::dir::walker::image_walker(root, readable, stop, unreadable, leftover)) {
        // The records, the events and the web pages carry paths as UTF-8 text: a name that is not
        // would reach no route as the same file.
        if (!utils::text::is_valid_utf8(path.native())) {
            utils::log::warn(LOG_TARGET, "skipped {}: its name is not valid UTF-8, which the library cannot record",
                             escaped_path(path.native()));
            status::skip_file();
            continue;
        }
        auto text = path_text(path);
        // Comes before the format check, so a file the user chose to ignore is neither logged nor
        // counted as passed over.
        if (rules.matches(text)) continue;
        if (!utils::dir::walker::has_accepted_extension(path.filename().string(), enabled)) {
            utils::log::info(LOG_TARGET, "passed over {}: its picture format is not enabled in the settings", text);
            status::pass_over(status::PassedOver::Format);
            continue;
        }
        files.push_back(std::move(text));
    }
    return files;
}

std::vector<std::string> files_to_read(const std::string& folder, const ScanSettings& settings,
                                       std::stop_token stop) {
    auto files = collect_files(folder, settings, stop);
    // Files known by their metadata hash are left out here, on the walking thread: a folder of
    // unchanged files hands nothing to the workers. Before the first pass nothing is known.
    if (has_meta_hashes()) {
        // The walk gives a folder's files one after the other: each status is read relative to
        // the folder, which spares the kernel the lookup of the whole path every time.
        FolderHandle folder;
        // The handle is captured by reference because FolderHandle cannot be copied, while the
        // algorithm may copy its predicate.
        std::erase_if(files, [&folder](const std::string& text) {
            const auto slash = text.rfind('/');
            const bool bare = slash == std::string::npos;
            // "/p/a.jpg" opens "/p" and asks for "a.jpg". A bare name, a folder that cannot be
            // opened, or a file directly under "/" (whose folder part is empty) gives AT_FDCWD,
            // and the full text is used instead.
            const int at = bare ? AT_FDCWD : folder.open(std::string_view(text).substr(0, slash));
            const char* name = at == AT_FDCWD ? text.c_str() : text.c_str() + slash + 1;
            auto stamp = get_file_stamp_at(at, name, text);
            // A file whose status cannot be read, or whose state is anything but Known, stays in
            // the list and goes to the workers.
            return stamp && meta_hash_state(stamp->meta_hash, stamp->changed) == MetaHashState::Known;
        });
    }
    return files;
}

std::vector<std::future<std::vector<FileImage>>> submit_chunks(
    const std::vector<std::string>& files, std::uint32_t image_size_min, ChunkWorkers& workers,
    std::stop_token stop) {
    std::vector<std::future<std::vector<FileImage>>> tasks;
    // Fewer chunks than workers would leave workers idle: each chunk then reads its files on its
    // share of them.
    const std::size_t chunks = (files.size() + CHUNK_FILES - 1) / CHUNK_FILES;
    // With 450 files there are (450 + 199) / 200 = 3 chunks, so 16 workers give 16 / 3 = 5 readers
    // each. With more chunks than workers the quotient is 0 and is raised to 1; the test for no
    // chunks avoids a division by zero.
    const std::size_t readers = chunks == 0 ? 1 : std::max<std::size_t>(1, workers.size() / chunks);
    for (std::size_t start = 0; start < files.size(); start += CHUNK_FILES) {
        std::vector<std::string> chunk(files.begin() + static_cast<std::ptrdiff_t>(start),
                                       files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + CHUNK_FILES)));
        // Pending from now on: thumbnails of the chunks before it wait for its rows.
        tasks.push_back(workers.submit([chunk = std::move(chunk), image_size_min, readers, stop,
                                        pending = thumbnails::pending()] {
            // The captures were evaluated on the submitting thread, so the chunk counts as pending
            // before a worker picks it up. If the task ends without calling `written`, or is
            // destroyed unrun, releasing the last pointer to `pending` takes the chunk out of the
            // count; otherwise the waiting thumbnails would be held back by it.
            return process_chunk(chunk, image_size_min, readers, stop, pending);
        }));
    }
    return tasks;
}

std::vector<std::future<std::vector<FileImage>>> spawn_directory_processing_tasks(
    const std::string& folder, ChunkWorkers& workers, std::stop_token stop) {
    // Read once, so the walk and the chunk tasks of this folder work from the same settings even
    // if the config changes meanwhile.
    const auto settings = ScanSettings::from(config::cfg());
    return submit_chunks(files_to_read(folder, settings, stop), settings.image_size_min, workers, stop);
}

}  // namespace tesvani::image_task::pool::common::preprocessing
