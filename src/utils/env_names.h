#pragma once

#include <array>
#include <string_view>

// The environment variables this program reads or exports and may show to the user. Secrets
// (the login password, the token secret, the hashing key, the crash-report address, the database
// URL) are deliberately absent: the diagnostics page lists only what is named here.
namespace tesvani::utils::env {

inline constexpr std::array<std::string_view, 27> SHOWN_VARIABLES = {
    "TESVANI_WORK_DIR",          "TESVANI_SERVER_ADDRESS",       "TESVANI_SERVER_PORT",
    "TESVANI_LOGIN_USERNAME",    "TESVANI_SIDE_SERVE_BASE_URL",  "TESVANI_PROCESSING_MODE",
    "TESVANI_INFERENCE_DEVICE",  "TESVANI_USE_GPU",              "TESVANI_BATCH_SIZE",
    "TESVANI_MEMORY_THRESHOLD_MB", "TESVANI_ENABLE_MODEL_WARMUP", "TESVANI_FACE_SCORE_THR",
    "TESVANI_FACE_BBOX_SCALE",   "TESVANI_FACE_BBOX_SQUARE",     "TESVANI_DISABLE_WATCH",
    "TESVANI_DELETE_MISSING",    "TESVANI_AUTO_REFRESH_INDEX",   "TESVANI_AUTO_RESUME_INDEX",
    "_TEMP_INNER_INITED_",       "TESVANI_CRASH_REPORT_RELEASE", "ORT_DYLIB_PATH",
    "ORT_LIB_DIR",               "LD_LIBRARY_PATH",              "XDG_DATA_HOME",
    "HOME",                      "LANG",                         "LC_ALL",
};

}  // namespace tesvani::utils::env
