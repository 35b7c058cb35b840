/*
 * Converts 8-bit sRGB colours to Okhsl (hue, saturation, lightness) and back, to snap one colour
 * to a coarse grid or to build a palette of evenly spread hues. Snapping runs parse_hex,
 * rgb_to_okhsl, the rounding and okhsl_to_hex; a palette needs okhsl_to_hex alone. Both
 * conversions pass through linear sRGB and Oklab and rest on get_cs, which measures how much
 * chroma the sRGB gamut allows at one lightness and hue. The two are inverses of each other, so a
 * change to the curve in one must be made in the other too. No state is kept between calls.
 */
#include "image_meta/color.h"

#include <fmt/core.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tesvani::image_meta::color {
namespace {

// Okhsl over Oklab, in single precision as published.
struct Lab { float l, a, b; };
struct Rgb { float r, g, b; };
// Lightness and chroma, here of the cusp: the point of highest chroma that sRGB reaches at one
// hue.
struct Lc { float l, c; };
// The sides of the gamut triangle as slopes: s is chroma per lightness counted from black, t is
// chroma per remaining lightness counted from white.
struct St { float s, t; };

constexpr float PI = 3.14159265358979f;

// The two branches meet: 0.04045 / 12.92 is about 0.0031308, the limit at which srgb_encode
// switches.
float srgb_decode(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }
float srgb_encode(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f; }

Lab linear_srgb_to_oklab(Rgb c) {
    const float l = std::cbrt(0.4122214708f * c.r + 0.5363325363f * c.g + 0.0514459929f * c.b);
    const float m = std::cbrt(0.2119034982f * c.r + 0.6806995451f * c.g + 0.1073969566f * c.b);
    const float s = std::cbrt(0.0883024619f * c.r + 0.2817188376f * c.g + 0.6299787005f * c.b);
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

// A colour outside the gamut comes back with channels below 0 or above 1. find_cusp relies on
// that, and to_channel cuts it off in the final text.
Rgb oklab_to_linear_srgb(Lab c) {
    float l = c.l + 0.3963377774f * c.a + 0.2158037573f * c.b;
    float m = c.l - 0.1055613458f * c.a - 0.0638541728f * c.b;
    float s = c.l - 0.0894841775f * c.a - 1.2914855480f * c.b;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
            -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
            -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

// Largest chroma per lightness in the hue direction (a, b), which must have length 1. The branch
// picks the channel that falls to zero first, a polynomial gives a first guess, and one Halley
// step refines it.
float compute_max_saturation(float a, float b) {
    float k0, k1, k2, k3, k4, wl, wm, ws;
    if (-1.88170328f * a - 0.80936493f * b > 1) {
        k0 = 1.19086277f; k1 = 1.76576728f; k2 = 0.59662641f; k3 = 0.75515197f; k4 = 0.56771245f;
        wl = 4.0767416621f; wm = -3.3077115913f; ws = 0.2309699292f;
    } else if (1.81444104f * a - 1.19445276f * b > 1) {
        k0 = 0.73956515f; k1 = -0.45954404f; k2 = 0.08285427f; k3 = 0.12541070f; k4 = 0.14503204f;
        wl = -1.2684380046f; wm = 2.6097574011f; ws = -0.3413193965f;
    } else {
        k0 = 1.35733652f; k1 = -0.00915799f; k2 = -1.15130210f; k3 = -0.50559606f; k4 = 0.00692167f;
        wl = -0.0041960863f; wm = -0.7034186147f; ws = 1.7076147010f;
    }
    float s = k0 + k1 * a + k2 * b + k3 * a * a + k4 * a * b;
    const float kl = 0.3963377774f * a + 0.2158037573f * b;
    const float km = -0.1055613458f * a - 0.0638541728f * b;
    const float ks = -0.0894841775f * a - 1.2914855480f * b;
    const float l_ = 1.f + s * kl, m_ = 1.f + s * km, s_ = 1.f + s * ks;
    const float l = l_ * l_ * l_, m = m_ * m_ * m_, ss = s_ * s_ * s_;
    const float l_ds = 3.f * kl * l_ * l_, m_ds = 3.f * km * m_ * m_, s_ds = 3.f * ks * s_ * s_;
    const float l_ds2 = 6.f * kl * kl * l_, m_ds2 = 6.f * km * km * m_, s_ds2 = 6.f * ks * ks * s_;
    // The chosen channel's linear value at lightness 1 and saturation s, followed by its first and
    // second derivatives by s. The gamut ends where this value is zero.
    const float f = wl * l + wm * m + ws * ss;
    const float f1 = wl * l_ds + wm * m_ds + ws * s_ds;
    const float f2 = wl * l_ds2 + wm * m_ds2 + ws * s_ds2;
    return s - f * f1 / (f1 * f1 - 0.5f * f * f2);
}

Lc find_cusp(float a, float b) {
    const float s_cusp = compute_max_saturation(a, b);
    const Rgb at_max = oklab_to_linear_srgb({1, s_cusp * a, s_cusp * b});
    // Linear channels grow with the cube of a common factor on lightness and chroma, so the cube
    // root brings the brightest channel to exactly 1. A brightest channel of 8 would give
    // lightness 0.5.
    const float l_cusp = std::cbrt(1.f / std::max(std::max(at_max.r, at_max.g), at_max.b));
    return {l_cusp, l_cusp * s_cusp};
}

// Follows the line from (l0, 0) to (l1, c1) and returns the fraction t at which it leaves the
// gamut. get_cs passes l0 equal to l1 and c1 as 1, so there t is the chroma itself.
float find_gamut_intersection(float a, float b, float l1, float c1, float l0, Lc cusp) {
    float t;
    // Below the cusp the edge is taken as the straight side from black, so the triangle answers
    // directly.
    if (((l1 - l0) * cusp.c - (cusp.l - l0) * c1) <= 0.f) {
        t = cusp.c * l0 / (c1 * cusp.l + cusp.c * (l0 - l1));
    } else {
        // Above the cusp the edge is curved: the triangle gives a start, and a Halley step moves
        // it towards the point where a channel reaches 1.
        t = cusp.c * (l0 - 1.f) / (c1 * (cusp.l - 1.f) + cusp.c * (l0 - l1));
        const float dl = l1 - l0, dc = c1;
        const float kl = 0.3963377774f * a + 0.2158037573f * b;
        const float km = -0.1055613458f * a - 0.0638541728f * b;
        const float ks = -0.0894841775f * a - 1.2914855480f * b;
        const float l_dt = dl + dc * kl, m_dt = dl + dc * km, s_dt = dl + dc * ks;
        const float ll = l0 * (1.f - t) + t * l1;
        const float cc = t * c1;
        const float l_ = ll + cc * kl, m_ = ll + cc * km, s_ = ll + cc * ks;
        const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
        const float ldt = 3 * l_dt * l_ * l_, mdt = 3 * m_dt * m_ * m_, sdt = 3 * s_dt * s_ * s_;
        const float ldt2 = 6 * l_dt * l_dt * l_, mdt2 = 6 * m_dt * m_dt * m_, sdt2 = 6 * s_dt * s_dt * s_;
        const auto step = [&](float wl, float wm, float ws) {
            const float v = wl * l + wm * m + ws * s - 1;
            const float v1 = wl * ldt + wm * mdt + ws * sdt;
            const float v2 = wl * ldt2 + wm * mdt2 + ws * sdt2;
            const float u = v1 / (v1 * v1 - 0.5f * v * v2);
            // A channel with negative u does not limit the line here; FLT_MAX keeps it out of the
            // minimum below.
            return u >= 0.f ? -v * u : FLT_MAX;
        };
        const float tr = step(4.0767416621f, -3.3077115913f, 0.2309699292f);
        const float tg = step(-1.2684380046f, 2.6097574011f, -0.3413193965f);
        const float tb = step(-0.0041960863f, -0.7034186147f, 1.7076147010f);
        t += std::min(tr, std::min(tg, tb));
    }
    return t;
}

St st_mid(float a, float b) {
    const float s = 0.11516993f + 1.f / (7.44778970f + 4.15901240f * b +
                                         a * (-2.19557347f + 1.75198401f * b +
                                              a * (-2.13704948f - 10.02301043f * b +
                                                   a * (-4.24894561f + 5.38770819f * b + 4.69891013f * a))));
    const float t = 0.11239642f + 1.f / (1.61320320f - 0.68124379f * b +
                                         a * (0.40370612f + 0.90148123f * b +
                                              a * (-0.27087943f + 0.61223990f * b +
                                                   a * (0.00299215f - 0.45399568f * b - 0.14661872f * a))));
    return {s, t};
}

struct Cs { float c0, cmid, cmax; };

// Three chroma marks for one lightness and hue: c0 sets the slope near grey, cmid is where
// saturation is 0.8, cmax where it is 1. Needs l strictly between 0 and 1, because at either end k
// would divide by zero.
Cs get_cs(float l, float a, float b) {
    const Lc cusp = find_cusp(a, b);
    const float c_max = find_gamut_intersection(a, b, l, 1, l, cusp);
    const St st_max{cusp.c / cusp.l, cusp.c / (1 - cusp.l)};
    // How far the edge found departs from the plain triangle; below the cusp both agree and k is 1
    // but for rounding.
    const float k = c_max / std::min(l * st_max.s, (1 - l) * st_max.t);
    const St mid = st_mid(a, b);
    const float ca = l * mid.s, cb = (1.f - l) * mid.t;
    // The fourth powers form a soft minimum of ca and cb, which avoids the kink std::min has where
    // they cross. For two equal values x it gives about 0.84 x.
    const float c_mid = 0.9f * k * std::sqrt(std::sqrt(1.f / (1.f / (ca * ca * ca * ca) + 1.f / (cb * cb * cb * cb))));
    const float ca0 = l * 0.4f, cb0 = (1.f - l) * 0.8f;
    // The same idea with squares and no dependence on hue. At l = 0.5 the terms are 0.2 and 0.4,
    // and c0 is about 0.179.
    const float c0 = std::sqrt(1.f / (1.f / (ca0 * ca0) + 1.f / (cb0 * cb0)));
    return {c0, c_mid, c_max};
}

constexpr float K1 = 0.206f;
constexpr float K2 = 0.03f;
// Chosen so that toe and toe_inv both map 1 to 1; 0 maps to 0 as well.
constexpr float K3 = (1.f + K1) / (1.f + K2);

float toe(float x) { return 0.5f * (K3 * x - K1 + std::sqrt((K3 * x - K1) * (K3 * x - K1) + 4 * K2 * K3 * x)); }
float toe_inv(float x) { return (x * x + K1 * x) / (K3 * (x + K2)); }

// Hue in degrees, saturation, lightness.
std::array<float, 3> rgb_to_okhsl(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Lab lab = linear_srgb_to_oklab({srgb_decode(r / 255.f), srgb_decode(g / 255.f), srgb_decode(b / 255.f)});
    const float c = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    const float lightness = toe(lab.l);
    // Without chroma there is no hue, and the division by c below would give NaN; black and white
    // would break get_cs.
    if (!std::isnormal(c) || lab.l == 1.f || !std::isnormal(lab.l)) return {0.f, 0.f, lightness};
    // Negating both arguments and adding PI moves the range of atan2 from -180..180 to 0..360
    // degrees.
    const float hue = (std::atan2(-lab.b, -lab.a) + PI) * (180.f / PI);
    const float a_ = lab.a / c, b_ = lab.b / c;
    const Cs cs = get_cs(lab.l, a_, b_);
    constexpr float mid = 0.8f, mid_inv = 1.25f;
    float s;
    // At c = cmid this formula gives exactly 0.8, where the other branch starts.
    if (c < cs.cmid) {
        const float k1 = mid * cs.c0;
        const float k2 = 1.f - k1 / cs.cmid;
        s = c / (k1 + k2 * c) * mid;
    } else {
        // This k1 gives the upper curve the slope the lower one ends with, so the join is smooth;
        // k2 makes c = cmax come out as saturation 1.
        const float k1 = (1.f - mid) * cs.cmid * cs.cmid * mid_inv * mid_inv / cs.c0;
        const float k2 = 1.f - k1 / (cs.cmax - cs.cmid);
        const float t = (c - cs.cmid) / (k1 + k2 * (c - cs.cmid));
        s = mid + (1.f - mid) * t;
    }
    return {hue, s, lightness};
}

std::uint8_t to_channel(float v) {
    const float scaled = std::clamp(v, 0.f, 1.f) * 255.f;
    return static_cast<std::uint8_t>(std::clamp(std::round(scaled), 0.f, 255.f));
}

std::string okhsl_to_hex(float hue_degrees, float s, float l) {
    // Black and white have no room for chroma and must not reach get_cs. The exact comparison
    // works for hex_color because its rounding yields exactly 0 and 1.
    if (l == 1.f) return "#FFFFFF";
    if (l == 0.f) return "#000000";
    const float h = hue_degrees * (PI / 180.f);
    const float a_ = std::cos(h), b_ = std::sin(h);
    const float ll = toe_inv(l);
    const Cs cs = get_cs(ll, a_, b_);
    constexpr float mid = 0.8f, mid_inv = 1.25f;
    float c;
    if (s < mid) {
        const float t = mid_inv * s;
        const float k1 = mid * cs.c0;
        const float k2 = 1.f - k1 / cs.cmid;
        // The lower curve of rgb_to_okhsl solved for c: s = 0 gives no chroma, and s near 0.8
        // approaches cmid.
        c = t * k1 / (1.f - k2 * t);
    } else {
        const float t = (s - mid) / (1.f - mid);
        const float k1 = (1.f - mid) * cs.cmid * cs.cmid * mid_inv * mid_inv / cs.c0;
        const float k2 = 1.f - k1 / (cs.cmax - cs.cmid);
        c = cs.cmid + t * k1 / (1.f - k2 * t);
    }
    const Rgb rgb = oklab_to_linear_srgb({ll, c * a_, c * b_});
    return fmt::format("#{:02X}{:02X}{:02X}", to_channel(srgb_encode(rgb.r)), to_channel(srgb_encode(rgb.g)),
                       to_channel(srgb_encode(rgb.b)));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every character is checked before any is used, so one bad digit makes the whole colour black; a
// length other than 3 or 6 leaves the zeros standing.
std::array<std::uint8_t, 3> parse_hex(std::string text) {
    if (!text.empty() && text.front() == '#') text.erase(0, 1);
    std::array<std::uint8_t, 3> rgb{0, 0, 0};
    for (char c : text) {
        if (hex_digit(c) < 0) return {0, 0, 0};
    }
    if (text.size() == 6) {
        for (int i = 0; i < 3; ++i)
            rgb[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
    } else if (text.size() == 3) {
        // Multiplying by 17 doubles the digit: "f80" gives 255, 136, 0, the same as "ff8800".
        for (int i = 0; i < 3; ++i) rgb[i] = static_cast<std::uint8_t>(hex_digit(text[i]) * 17);
    }
    return rgb;
}

}  // namespace

std::pair<std::string, std::array<double, 3>> hex_color(std::string text) {
    const auto rgb = parse_hex(std::move(text));
    const auto hsl = rgb_to_okhsl(rgb[0], rgb[1], rgb[2]);
    float hue = hsl[0] - std::floor(hsl[0] / 360.f) * 360.f;
    // A hue of 47 is 2.35 steps, rounds to 2 and becomes 40; in the same way a saturation of 0.47
    // becomes 0.45.
    hue = 20.f * std::round(hue / 20.f);
    const float s = std::round(std::clamp(hsl[1], 0.f, 1.f) * 20.f) / 20.f;
    const float l = std::round(std::clamp(hsl[2], 0.f, 1.f) * 20.f) / 20.f;
    // The text and the numbers come from the same snapped values. The numbers are floats widened
    // to double, so compare them with a tolerance.
    return {okhsl_to_hex(hue, s, l), {hue, s, l}};
}

std::vector<std::string> palette_n(std::uint32_t count, std::optional<float> saturation,
                                   std::optional<float> lightness) {
    count = std::min(count, MAX_PALETTE_COUNT);
    std::vector<std::string> out;
    // Returning here also keeps the step below from dividing by zero.
    if (count == 0) return out;
    // Dividing by count, not count - 1, stops short of 360, which would repeat the first hue:
    // three colours lie at 0, 120 and 240.
    const float step = 360.f / static_cast<float>(count);
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(okhsl_to_hex(static_cast<float>(i) * step, saturation.value_or(1.0f), lightness.value_or(0.5f)));
    }
    return out;
}

}  // namespace tesvani::image_meta::color
