/*
 * Turns a single place row into a location whose two paths hold just that place, leaving the
 * country text empty for the caller.
 */
#include "rgeo/record.h"

namespace tesvani::rgeo::record {

Location Location::from_place(const Place& place) {
    Location location;
    location.name = place.name;
    location.name_zh = place.name_zh;
    location.path = place.name;
    location.path_zh = place.name_zh.value_or(place.name);
    location.latitude = place.latitude;
    location.longitude = place.longitude;
    location.country_id = place.country_id;
    location.kind = place.kind;
    return location;
}

}  // namespace tesvani::rgeo::record
