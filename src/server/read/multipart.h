#pragma once

#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <string_view>

// Reads a multipart/form-data body part by part. The body is already in memory; parts are views
// into it and live as long as the request.
namespace tesvani::server::read {

//! One part of a form.
struct Part {
    //! The form field name; none when the part has no name.
    std::optional<std::string> name;
    //! The client's file name, as sent; none when the part carries none.
    std::optional<std::string> file_name;
    std::string content_type;
    std::string_view data;
};

class Multipart {
public:
    //! Checks the content type and finds the boundary: 400 when it is not multipart/form-data.
    static utils::Result<Multipart, error::Error> of(const Request& request);

    //! The next part, or none after the last one; 400 when the body is malformed here.
    utils::Result<std::optional<Part>, error::Error> next();

private:
    Multipart(std::string_view body, std::string boundary);

    std::string_view body_;
    std::string delimiter_;  // "--" + boundary
    std::size_t position_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace tesvani::server::read
