#pragma once

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <filesystem>

// The photos the benchmarks make for themselves.
namespace tesvani::bench {

//! A 4000 x 3000 JPEG (noise over a gradient, so that it has the size of a real photo) with
//! camera EXIF and a GPS position; `i` varies the picture.
inline void write_photo(const std::filesystem::path& path, int i) {
    vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 40.0));
    vips::VImage ramp = vips::VImage::xyz(4000, 3000)[0] * (255.0 / 4000) + i * 10;
    // bandjoin of a list is a static member: called on an image it would drop that image.
    vips::VImage rgb = vips::VImage::bandjoin({noise + ramp, noise * 0.5 + 64, ramp}).cast(VIPS_FORMAT_UCHAR);
    rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "EOS R5";
    exif["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:00";
    exif["Exif.Photo.ExposureTime"] = "1/200";
    exif["Exif.Photo.FNumber"] = "28/10";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "39/1 54/1 2717/100";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "116/1 23/1 2911/100";
    image->writeMetadata();
}

}  // namespace tesvani::bench
