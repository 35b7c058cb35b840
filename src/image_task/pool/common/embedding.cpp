/*
 * Computes the embeddings that stored images still lack. start() lists those images and send()
 * queues the list for the backfill thread, which splits it among scanners, each with its own
 * queue, thread and model; a scanner stores one embedding per image, or copies analysis results
 * for a repeated content hash. A shared counter holds the images still to do, and the one that
 * brings it to 0 sends an empty list, which dismisses the scanners. run() must come before
 * start(), which begins nothing without a running backfill thread.
 */
#include "image_task/pool/common/embedding.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/embeddings.h"
#include "image_ops/image.h"
#include "image_ops/open.h"
#include "image_task/pool/analysed.h"
#include "image_task/pool/cpu.h"
#include "image_task/status.h"
#include "image_task/threads.h"
#include "nn/model_registry.h"
#include "nn/rgb_image.h"
#include "nn/siglip.h"
#include "utils/blocking_queue.h"
#include "utils/queue_thread.h"
#include "utils/log.h"
#include "utils/resource.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>


namespace tesvani::image_task::pool::common::embedding {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::common::embedding";

using database::items::images::Image;
using Item = std::pair<Image, bool>;

struct Counter {
    // guards value; taken before the backfill queue's lock
    std::mutex mutex;
    // Images of the current list still to be handled. While it is above 0, start() returns it
    // instead of listing again.
    std::int32_t value = 0;
};

Counter& COUNTER() {
    static Counter counter;
    return counter;
}

// Counts one handled (or dropped) image down; the last one stops the scanners.
void update_count() {
    std::lock_guard hold(COUNTER().mutex);
    // Lists given straight to send() are not counted, so their images must not pull the value
    // below 0.
    COUNTER().value = std::max(0, COUNTER().value - 1);
    // The empty list is the signal on which the backfill loop drops its scanners.
    if (COUNTER().value == 0) (void)send({});
}

nn::RgbImage to_rgb(const image_ops::Image& image) {
    // `rgb` is a separate copy or a fresh conversion, so its data can be moved out without
    // touching the caller's image.
    auto rgb = image.layout == image_ops::PixelLayout::Rgb8 ? image : image_ops::to_rgb8(image);
    return nn::RgbImage{rgb.width, rgb.height, std::move(rgb.data)};
}

void runner(const nn::siglip::Siglip& model, const database::Connection& conn, const Image& image) {
    auto opened = image_ops::image_open(image.path);
    if (!opened) {
        utils::log::error(LOG_TARGET, "runner.error {} - {}", image.path, opened.error().describe());
        return;
    }
    // Computed before the transaction begins, so that the slow model run does not keep one open.
    auto embedding = model.image_embedding(to_rgb(*opened));
    auto tx = conn.begin();
    if (!tx) {
        utils::log::error(LOG_TARGET, "runner.error {} - {}", image.path, tx.error().describe());
        return;
    }
    // An image without a result gets no embedding, so a later start() lists it again.
    if (!embedding) {
        utils::log::warn(LOG_TARGET, "image_embedding is None");
    } else if (auto inserted = database::items::embeddings::Embedding::insert(*tx, image.file_hash, embedding->data);
               !inserted) {
        utils::log::error(LOG_TARGET, "runner.error {} - {}", image.path, inserted.error().describe());
        return;
    }
    if (auto committed = tx->commit(); !committed) {
        utils::log::error(LOG_TARGET, "runner.error {} - {}", image.path, committed.error().describe());
    }
}

void scanner_loop(const std::shared_ptr<utils::BlockingQueue<Item>>& items, std::stop_token stop) {
    std::optional<std::string> model_path;
    if (auto found = utils::resource::try_weights_path(
            {"image_embedding.bin", "image_embedding.onnx", "siglip_vision_patch16_256_multilingual.onnx"});
        found) {
        model_path = *found;
    } else {
        utils::log::warn(LOG_TARGET, "image_embedding is none");
    }
    // Created once per scanner and used for its whole queue. The loop runs even when no weights
    // were found, because the images must still be taken and counted down.
    const auto model = nn::siglip::Siglip::create(std::nullopt, std::nullopt, model_path);
    while (auto item = items->pop(stop)) {
        const auto& [image, duplicate] = *item;
        // Taken anew for each image: a missing connection costs that image its turn but does not
        // end the scanner.
        if (auto conn = database::connection(); !conn) {
            utils::log::debug(LOG_TARGET, "数据库连接断开 - {}", image.path);
        } else if (duplicate) {
            (void)update_same_file_hash(*conn, image.file_hash);
        } else {
            runner(model, *conn, image);
        }
        // Dropped images count down too, so that the backfill always ends.
        update_count();
    }
    utils::log::info(LOG_TARGET, "Scaner: 关闭");
    utils::log::info(LOG_TARGET, "featrue_pool: 任务结束");
}

// One scanner; its thread ends once dropped and its queue is drained.
class Scaner {
public:
    // The thread holds its own share of the queue, since it can outlive this object while it works
    // through what is left.
    Scaner() : items_(std::make_shared<utils::BlockingQueue<Item>>()) {
        (void)threads::spawn([items = items_](std::stop_token stop) { scanner_loop(items, stop); });
    }
    ~Scaner() { items_->close(); }
    // A copy would share the queue and close it for both when destroyed.
    Scaner(const Scaner&) = delete;
    Scaner& operator=(const Scaner&) = delete;

    void scan(Image image) {
        // For the hashes A, B, A the flags are false, false, true. Embeddings are stored by
        // content hash, so a repeat needs no second model run, only the copied analysis columns.
        const bool duplicate = std::find(seen_.begin(), seen_.end(), image.file_hash) != seen_.end();
        if (!duplicate) seen_.push_back(image.file_hash);
        // A scanner that is gone drops the image; count it down all the same.
        if (!items_->push({std::move(image), duplicate})) update_count();
    }

private:
    // Content hashes this scanner has been given. It ends with the scanner, so the next list
    // starts with an empty one.
    std::vector<std::string> seen_;
    std::shared_ptr<utils::BlockingQueue<Item>> items_;
};

// The backfill thread; lists sent before it starts wait for it.
class Backfill {
public:
    void start() {
        lists_.start([this](std::stop_token stop) { loop(stop); });
    }
    void stop() { lists_.stop(); }
    bool push(std::vector<Image> images) { return lists_.push(std::move(images)); }
    bool running() { return lists_.running(); }

private:
    void loop(std::stop_token stop) {
        const std::size_t n = scanner_count();
        std::vector<std::unique_ptr<Scaner>> scanners;
        while (auto list = lists_.pop(stop)) {
            // Destroying the scanners closes their queues; the next list with images creates new
            // ones, with new models.
            if (list->empty()) {
                scanners.clear();
                continue;
            }
            if (scanners.empty()) {
                for (std::size_t i = 0; i < n; ++i) scanners.push_back(std::make_unique<Scaner>());
            }
            // Chunk i goes to scanner i. There can be fewer chunks than scanners: 5 images for 4
            // scanners make chunks of 2, 2 and 1, and the last scanner gets nothing.
            for (std::size_t i = 0; const auto& [first, length] : split(list->size(), scanners.size())) {
                for (std::size_t k = first; k < first + length; ++k) scanners[i]->scan((*list)[k]);
                ++i;
            }
        }
        utils::log::info(LOG_TARGET, "featrue_pool: 任务结束");
    }

    utils::QueueThread<std::vector<Image>> lists_;
};

Backfill& TASK() {
    static Backfill backfill;
    return backfill;
}

}  // namespace

void run() { TASK().start(); }

void stop() { TASK().stop(); }

// An empty list is a valid message, the one that dismisses the scanners. The call fails once the
// queue no longer takes lists.
utils::Result<void> send(std::vector<Image> images) {
    if (!TASK().push(std::move(images))) {
        utils::log::error(LOG_TARGET, "图片信息发送失败: the backfill has stopped");
        return utils::Error("图片信息发送失败");
    }
    return utils::ok();
}

std::int32_t remaining() {
    std::lock_guard hold(COUNTER().mutex);
    return COUNTER().value;
}

utils::Result<std::int32_t> start(const database::Connection& conn) {
    // Without the model every image would be taken and dropped, and the next call would list
    // them all again.
    auto present = nn::model_registry::require(nn::model_registry::Model::ImageEmbedding, "Search by meaning");
    if (!present) return std::move(present).error();
    if (auto tracker = status::status(); tracker && tracker->retain > 0) return 0;
    // Held until the count is set: scanners of this list cannot count down before that.
    std::lock_guard hold(COUNTER().mutex);
    // A backfill is already under way: its remaining count is the answer, and its images are not
    // queued twice.
    if (COUNTER().value > 0) return COUNTER().value;
    // A list that no thread will take would hold the count up for good: nothing is started.
    if (!TASK().running()) {
        utils::log::warn(LOG_TARGET, "no backfill thread runs; nothing started");
        return 0;
    }
    std::vector<Image> images;
    auto rows = conn.query(
        "SELECT path, file_hash, meta_hash FROM images WHERE file_hash NOT IN "
        "(SELECT file_hash FROM embeddings WHERE type = 'image')");
    if (rows) {
        for (const auto& row : *rows) {
            // Only the path and the two hashes are filled in; the scanners use no more than the
            // path and the content hash.
            Image image;
            if (const auto* path = row.at(0).text()) image.path = *path;
            if (const auto* hash = row.at(1).text()) image.file_hash = *hash;
            if (const auto* meta = row.at(2).text()) image.meta_hash = *meta;
            images.push_back(std::move(image));
        }
    }
    // Taken before the list is moved away, as its size cannot be relied on afterwards.
    const auto count = static_cast<std::int32_t>(images.size());
    // Counted only once handed over: a refused list leaves 0, so the next request starts anew.
    if (auto sent = send(std::move(images)); !sent) return std::move(sent).error();
    COUNTER().value = count;
    return count;
}

std::size_t scanner_count(std::uint32_t physical_cores) {
    // Six tenths of the physical cores, rounded: 8 give 4.8 and so 5 scanners, 4 give 2. With 0 or
    // 1 core there is still one scanner.
    const float scaled = static_cast<float>(physical_cores) * 0.6F;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(scaled)));
}

std::size_t scanner_count() { return scanner_count(cpu_counts().physical); }

// Returns pairs of first index and length. 10 images for 4 scanners give k = 3 and the chunks
// (0,3), (3,3), (6,3), (9,1); min() shortens the last one.
std::vector<std::pair<std::size_t, std::size_t>> split(std::size_t images, std::size_t scanners) {
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    // Without scanners the division below would have no finite result to convert to an integer.
    if (images == 0 || scanners == 0) return chunks;
    const auto k = static_cast<std::size_t>(std::ceil(static_cast<float>(images) / static_cast<float>(scanners)));
    for (std::size_t first = 0; first < images; first += k) chunks.emplace_back(first, std::min(k, images - first));
    return chunks;
}

utils::Result<void> update_same_file_hash(const database::Connection& conn, const std::string& file_hash) {
    return conn.transaction([&](database::Session& tx) -> utils::Result<void> {
        auto rows = tx.query("SELECT id, path FROM images WHERE file_hash = ? AND " + analysed::condition_now(),
                             {file_hash});
        if (!rows) return std::move(rows).error();
        if (rows->size() < 2) return utils::ok();
        const auto source = (*rows)[0].at(0);
        // All the columns come from one source row, so a copy does not mix results of different
        // rows. Rows that already have features keep what they hold.
        auto copied = tx.execute(
            "UPDATE images SET (features, faces, colors, ocr, quality, color_features) = "
            "(SELECT features, faces, colors, ocr, quality, color_features FROM images WHERE id = ?) "
            "WHERE file_hash = ? AND features IS NULL",
            {source, file_hash});
        if (!copied) return std::move(copied).error();
        // A copy that cannot be opened now keeps its row (its rating, its description): a missing
        // file is the missing-file clean-up's business, with its guard against absent drives.
        return utils::ok();
    });
}

}  // namespace tesvani::image_task::pool::common::embedding
