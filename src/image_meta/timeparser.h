#pragma once

#include "image_meta/date_time.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The moment a photo was taken, as camera and phone naming schemes write it into file names.
namespace tesvani::image_meta::timeparser {

//! A compact or dashed date and time, else the latest Unix timestamp of 9 or 10 digits, found
//! in a text. Dates carry the offset of the machine's zone on that date; timestamps are UTC.
//! Fails with "无法解析有效的时间" when there is neither.
utils::Result<DateTime> try_get_time_inline(std::string_view text);

//! The date-time captured by one pattern match; `captures[i]` is group i (year is group 1).
//! Month and day default to 1; hour, minute and second to 0 and to 0 when out of range.
utils::Result<DateTime> parse_date_time(const std::vector<std::string>& captures, std::optional<int> month_group,
                                        std::optional<int> day_group, bool has_hour, bool has_minute,
                                        bool has_second);

}  // namespace tesvani::image_meta::timeparser
