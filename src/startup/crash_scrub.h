#pragma once

#include <string>
#include <string_view>

// What of a log record may leave the machine in a crash report.
namespace tesvani::startup::crash_scrub {

//! `text` with every file or folder path reduced to its kind: "<photo>.jpg", "<video>.mov",
//! "<file>.txt", or "<folder>" when it names no extension. A path is what starts with "/", "~/"
//! or an encoded "%2F" at the start of a word or after "=", up to the end of the text, a quote,
//! "&", ";", "|", ": ", ", " or " - "; a file name may hold spaces up to an extension of a known
//! picture or video format. The route part of a request line ("/api/…" up to its "?") stays.
std::string without_paths(std::string_view text);

}  // namespace tesvani::startup::crash_scrub
