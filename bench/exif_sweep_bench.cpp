// Runs the metadata tag writer over the files given on the command line: each gets the edit a
// user makes most (four stars, a description and two keywords). The files are rewritten, so give it copies (scripts/exif-sweep.sh makes them and
// judges the outcome with the reference reader). One line per file on standard output:
// "written<TAB>path" or "refused<TAB>path<TAB>reason", then the counts.
#include "database/items/images_exif_file.h"
#include "image_ops/init.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (auto ready = tesvani::image_ops::init(); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().describe().c_str());
        return 1;
    }
    tesvani::database::items::images::ExifTags tags;
    tags.description = "metadata sweep";
    tags.rating = 4;
    tags.keywords = "sweep;test";
    int written = 0;
    int refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i) {
        auto done = tesvani::database::items::images::write_exif_tags(argv[i], tags);
        if (done) {
            ++written;
            fmt::print("written\t{}\n", argv[i]);
        } else {
            ++refused;
            std::string reason = done.error().describe();
            for (char& c : reason) {
                if (c == '\t' || c == '\n') c = ' ';
            }
            fmt::print("refused\t{}\t{}\n", argv[i], reason);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print(stderr, "{} files: {} written, {} refused, {:.2f} s\n", written + refused, written,
               refused, seconds);
    return 0;
}
