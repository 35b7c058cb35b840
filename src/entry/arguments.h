#pragma once

#include <optional>
#include <span>
#include <string>

// The command line: the program takes no options of its own besides asking what it is.
namespace tesvani::entry::arguments {

//! What the arguments ask: to run the library, or to answer and end with `code`.
struct Answer {
    int code = 0;
    //! For standard output (`--version`, `--help`).
    std::string out;
    //! For standard error (an unknown argument, then the usage).
    std::string err;
};

//! The usage text: the options and the installation settings the program reads.
std::string usage();

//! None when the program is to run (no arguments); otherwise the answer to print before ending,
//! without starting anything or writing any file.
std::optional<Answer> read(std::span<const char* const> args);

}  // namespace tesvani::entry::arguments
