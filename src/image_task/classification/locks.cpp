/*
 * Gives each kind of run one mutex shared by the whole process, created on first use.
 */
#include "image_task/classification/locks.h"

namespace tesvani::image_task::classification::locks {

std::mutex& geo() {
    static std::mutex GEO;
    return GEO;
}

std::mutex& face() {
    static std::mutex FACE;
    return FACE;
}

std::mutex& image() {
    static std::mutex IMAGE;
    return IMAGE;
}

}  // namespace tesvani::image_task::classification::locks
