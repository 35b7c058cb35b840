#pragma once

#include "server/route/api_fixture.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace tesvani::server::test {

// The /api/utils routes on a real server, with a work folder of its own (cache, thumbnails,
// collages) and a folder for photo files.
class UtilsApi : public ApiServer {
protected:
    UtilsApi() : ApiServer("/api/utils") { tesvani::test::init_images(); }

    // A photo file made with libvips, `width` x `height`, named by its suffix.
    std::filesystem::path photo(const std::string& name, std::uint32_t width = 64, std::uint32_t height = 48) {
        const auto suffix = name.substr(name.rfind('.'));
        return tesvani::test::write_bytes(
            files_, name,
            tesvani::test::encode(tesvani::test::gradient(width, height, image_ops::PixelLayout::Rgb8), suffix));
    }

    // The path of a file query parameter, percent-encoded where the form encoding needs it.
    static std::string encode(std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
                out += static_cast<char>(c);
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        return out;
    }

    tesvani::test::TempDir work_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::TempDir files_;
};

}  // namespace tesvani::server::test
