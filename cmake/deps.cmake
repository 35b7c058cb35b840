# Every third-party dependency of the system, gathered in the interface target tesvani_deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 CONFIG REQUIRED COMPONENTS url)
find_package(SQLiteCpp REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(exiv2 CONFIG REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(CURL REQUIRED)
find_package(date CONFIG REQUIRED)
# Token signatures (HMAC-SHA256); libjwt uses the same library underneath.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp>=8.14)
# Both come with the libvips development files; thumbnails decode and encode with them directly.
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# AVIF is written through libheif itself, for its alpha plane's quality. Its header lies in the
# compiler's own multiarch folder, so only the library is named: no compile flag changes.
find_library(HEIF_LIBRARY heif REQUIRED)
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET libjwt)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1)

# OpenCV core and imgproc ship without pkg-config or CMake files in their narrow packages.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(opencv_core_imgproc INTERFACE IMPORTED)
target_include_directories(opencv_core_imgproc SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(opencv_core_imgproc INTERFACE ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})

# OpenBLAS's OpenMP build, by path: pkg-config and the system alternative resolve to the pthread
# build. Both have the soname libopenblas.so.0, so the run path names the folder to load it from.
set(OPENBLAS_OPENMP_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp)
find_library(OPENBLAS_OPENMP_LIBRARY openblas PATHS ${OPENBLAS_OPENMP_DIR} NO_DEFAULT_PATH REQUIRED)
find_path(OPENBLAS_OPENMP_INCLUDE_DIR cblas.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp NO_DEFAULT_PATH REQUIRED)
add_library(openblas_openmp INTERFACE IMPORTED)
target_include_directories(openblas_openmp SYSTEM INTERFACE ${OPENBLAS_OPENMP_INCLUDE_DIR})
target_link_libraries(openblas_openmp INTERFACE ${OPENBLAS_OPENMP_LIBRARY})
target_link_options(openblas_openmp INTERFACE "LINKER:-rpath,${OPENBLAS_OPENMP_DIR}")

find_path(NANOFLANN_INCLUDE_DIR nanoflann.hpp REQUIRED)
find_path(QOI_INCLUDE_DIR qoi.h REQUIRED)

# ONNX Runtime: headers unpacked by the install script; the library is dlopen()ed at run time.
set(TESVANI_ORT_DIR ${TESVANI_THIRD_PARTY}/onnxruntime)
set(TESVANI_ORT_LIBRARY ${TESVANI_ORT_DIR}/lib/libonnxruntime.so.1)
if(NOT EXISTS ${TESVANI_ORT_DIR}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers missing: run scripts/install-deps.sh")
endif()
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${TESVANI_ORT_DIR}/include)
target_compile_definitions(onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)

add_library(tesvani_deps INTERFACE)
target_include_directories(tesvani_deps SYSTEM INTERFACE ${NANOFLANN_INCLUDE_DIR} ${QOI_INCLUDE_DIR})
target_link_libraries(tesvani_deps INTERFACE
  Boost::headers Boost::url SQLiteCpp SQLite::SQLite3 nlohmann_json::nlohmann_json
  spdlog::spdlog fmt::fmt exiv2lib Eigen3::Eigen CURL::libcurl date::date-tz
  PkgConfig::VIPS PkgConfig::WEBP PkgConfig::JPEG PkgConfig::LIBRAW PkgConfig::POLYCLIPPING PkgConfig::LIBZIP PkgConfig::LIBJWT
  PkgConfig::ARGON2 PkgConfig::RE2 PkgConfig::UUID PkgConfig::BROTLI PkgConfig::GIO
  openblas_openmp PkgConfig::DESKTOP opencv_core_imgproc onnxruntime_headers
  OpenSSL::Crypto ${HEIF_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
