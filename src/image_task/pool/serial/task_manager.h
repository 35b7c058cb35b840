#pragma once

#include "image_task/pool/file_image.h"
#include "image_task/pool/serial/processor.h"
#include "image_task/pool/serial/memory_manager.h"
#include "image_task/pool/serial/shared_models.h"
#include "utils/error.h"

#include <cstdint>
#include <functional>
#include <memory>

// The serial executor: one queue, one loop on the blocking pool, one shared model set.
namespace tesvani::image_task::pool::serial {

//! The machine's memory class: High from 9 GiB, Medium from 5 GiB, Low below.
enum class MemoryTier { High, Medium, Low };

//! The tier from the survey's total memory; when the survey fails, from the system's total
//! bytes (8 GiB, with a warning, when that is under 1 GiB). Blocking.
MemoryTier should_use_serial_mode(const memory_manager::Survey& survey, const std::function<std::uint64_t()>& total_bytes);
MemoryTier should_use_serial_mode();

//! The executor's set-up for a tier: a memory limit of 2048, 1536 or 1024 MiB.
processor::SerialConfig serial_config(MemoryTier tier);

class SerialTaskManager {
public:
    struct Queue;

    //! Builds the processor, the memory manager and an empty shared model set (nothing is
    //! loaded) on the blocking pool; fails only when that task fails.
    static utils::Result<SerialTaskManager> create(processor::SerialConfig config, shared_models::Spawner spawn,
                                                   shared_models::Loaders loaders = shared_models::Loaders::standard(),
                                                   std::function<utils::Result<database::Connection>()> connection = {});
    SerialTaskManager(SerialTaskManager&&) noexcept;
    SerialTaskManager& operator=(SerialTaskManager&&) noexcept;
    //! Closes the queue: the loop finishes what is queued, logs "串行处理任务已停止" and ends.
    ~SerialTaskManager();

    //! Opens the queue and starts its loop on the blocking pool.
    void start();
    //! Loads and runs each shared model once.
    utils::Result<void> warmup_models();
    //! Queues an image without blocking; false before `start`.
    bool task_sender(FileImage image);

    const std::shared_ptr<shared_models::SharedModels>& shared_models() const { return shared_models_; }

private:
    struct Locked;
    SerialTaskManager(std::shared_ptr<Locked> processor, std::shared_ptr<shared_models::SharedModels> models,
                      shared_models::Spawner spawn);

    std::shared_ptr<Locked> processor_;
    std::shared_ptr<shared_models::SharedModels> shared_models_;
    shared_models::Spawner spawn_;
    std::shared_ptr<Queue> task_sender_;
};

//! The serial start-up's own part: the memory tier, a new executor, its queue loop and the
//! warm-up of its models (a failed warm-up is logged and passed over). The caller releases the
//! executor when its start-up ends. Fails when the executor cannot be built.
utils::Result<SerialTaskManager> start_serial_executor(shared_models::Spawner spawn);

}  // namespace tesvani::image_task::pool::serial
