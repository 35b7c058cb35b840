/*
 * Turns a JSON settings document into a Config and answers a few questions about the effective
 * settings. Each record type has a static table of fields, and one generic reader walks that
 * table, calling small value readers that may read nested records and lists in turn. The first
 * failure ends the reading and is passed up, so a caller gets either a whole record or an error.
 * Absent optional values are left alone while reading; fallbacks are chosen later, when the format
 * list or the tagger settings are asked for.
 */
#include "config/config.h"

#include "image_raw/image_raw.h"
#include "utils/numeric.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <functional>
#include <limits>

namespace tesvani::config {
namespace {

using Json = nlohmann::json;
using utils::Error;
using utils::Result;

// The six built-in formats; the raw formats follow them.
constexpr std::string_view BUILT_IN_FORMATS[] = {"avif", "gif", "jpg", "jpeg", "png", "webp"};

// How an unexpected JSON value is named in a failure.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double d = value.get<double>();
            std::string text = value.dump();
            // A whole number is shown with ".0"; comparing with its truncation avoids an integer
            // cast, which is undefined for values beyond 64 bits.
            if (std::isfinite(d) && std::trunc(d) == d && text.find_first_of(".e") == std::string::npos) {
                text += ".0";
            }
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// Value readers: one per field kind.
Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Result<float> read_float(const Json& v) {
    // is_number() holds for integers too, so 1 is accepted like 1.0.
    if (!v.is_number()) return invalid_type(v, "f32");
    return utils::to_f32(v.get<double>());
}

// Reads a whole number that fits U; `kind` only serves the messages. For u32, 4294967295 passes
// and 4294967296 is an invalid value, while 5.0 is an invalid type because floating point numbers
// are not converted.
template <typename U>
Result<U> read_unsigned(const Json& v, std::string_view kind) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<U>::max()) {
            return Error(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
        }
        return static_cast<U>(n);
    }
    // is_number_integer() is true for unsigned values as well, so this test must come second.
    // Parsing stores a fitting whole number without a minus sign as unsigned, which leaves those
    // written with one for this branch.
    if (v.is_number_integer()) {
        return Error(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), kind));
    }
    return invalid_type(v, kind);
}

// The first failing element fails the whole list, so no partial list is returned; an empty array
// gives an empty list.
template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(const Json& v, ReadOne read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto item = read_one(element);
        if (!item) return std::move(item).error();
        out.push_back(std::move(*item));
    }
    return out;
}

Result<std::vector<std::string>> read_texts(const Json& v) { return read_list<std::string>(v, read_text); }

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so each byte goes in as
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Letter case is ignored, so "GPU" and "gpu" are the same; the failure quotes the text as it was
// given.
Result<InferenceDevice> read_device(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    auto key = lower(text);
    if (key == "cpu") return InferenceDevice::Cpu;
    if (key == "gpu") return InferenceDevice::Gpu;
    if (key == "auto") return InferenceDevice::Auto;
    return Error(fmt::format("unknown variant `{}`, expected one of `Cpu`, `Gpu`, `Auto`", text));
}

// Ignoring case lets both the to_text and the to_name spelling be read back.
Result<ProcessingMode> read_mode(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    auto key = lower(text);
    if (key == "serial") return ProcessingMode::Serial;
    if (key == "parallel") return ProcessingMode::Parallel;
    if (key == "auto") return ProcessingMode::Auto;
    return Error(fmt::format("unknown variant `{}`, expected one of `Serial`, `Parallel`, `Auto`", text));
}

// Unlike the device and mode names, these must match exactly: "glob" is refused.
Result<IgnoreKind> ignore_kind_named(const std::string& text) {
    if (text == "None") return IgnoreKind::None;
    if (text == "Glob") return IgnoreKind::Glob;
    if (text == "Regex") return IgnoreKind::Regex;
    return Error(fmt::format("unknown variant `{}`, expected one of `None`, `Glob`, `Regex`", text));
}

// Accepts a plain name, or a map with that name as its single key and null as its value: "Glob"
// and {"Glob": null} give the same kind.
Result<IgnoreKind> read_ignore_kind(const Json& v) {
    if (v.is_string()) return ignore_kind_named(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) return invalid_type(v, "enum IgnoreKind as a string or a map with a single key");
        auto it = v.begin();
        auto kind = ignore_kind_named(it.key());
        if (!kind) return kind;
        if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
        return kind;
    }
    return invalid_type(v, "enum IgnoreKind");
}

// One field of a record: its JSON key, whether it must be given, and how to read it.
template <typename Record>
struct Field {
    const char* key;
    bool required;
    // Stores the value in the record on success and leaves the record's member untouched on
    // failure.
    std::function<Result<void>(const Json&, Record&)> read;
};

// An optional field: null or absent leaves it empty.
template <typename Record, typename T, typename Reader>
Field<Record> optional_field(const char* key, std::optional<T> Record::*member, Reader reader) {
    // Member pointer and reader are captured by value, since the lambda lives on in a static table
    // after this call returns.
    return {key, false, [member, reader](const Json& v, Record& record) -> Result<void> {
                // Null is handled before the reader, which would refuse it as a wrong type.
                if (v.is_null()) return utils::ok();
                auto value = reader(v);
                if (!value) return std::move(value).error();
                record.*member = std::move(*value);
                return utils::ok();
            }};
}

// Null is not special here: it goes to the reader, and the text and kind readers used with this
// function refuse it.
template <typename Record, typename T, typename Reader>
Field<Record> required_field(const char* key, T Record::*member, Reader reader) {
    return {key, true, [member, reader](const Json& v, Record& record) -> Result<void> {
                auto value = reader(v);
                if (!value) return std::move(value).error();
                record.*member = std::move(*value);
                return utils::ok();
            }};
}

// Reads a record from an object by key or from an array by position. In an object, keys outside
// the table are ignored. In an array each field needs an element in table order, with null for an
// optional one left empty, so reordering or extending a table changes which arrays are accepted
// and what they mean.
template <typename Record>
Result<Record> read_record(const Json& v, std::string_view name, const std::vector<Field<Record>>& fields) {
    Record record{};
    if (v.is_object()) {
        for (const auto& field : fields) {
            auto it = v.find(field.key);
            if (it == v.end()) {
                if (field.required) return Error(fmt::format("missing field `{}`", field.key));
                continue;
            }
            auto done = field.read(*it, record);
            if (!done) return std::move(done).error();
        }
        return record;
    }
    if (v.is_array()) {
        if (v.size() != fields.size()) {
            return Error(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                                     fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto done = fields[i].read(v[i], record);
            if (!done) return std::move(done).error();
        }
        return record;
    }
    return invalid_type(v, fmt::format("struct {}", name));
}

// As an array, [0.5, null, true] sets score_thr to 0.5, leaves bbox_scale alone and sets
// bbox_square. The table is built on the first call and shared by later ones.
Result<FaceConfig> read_face(const Json& v) {
    static const std::vector<Field<FaceConfig>> fields = {
        optional_field("score_thr", &FaceConfig::score_thr, read_float),
        optional_field("bbox_scale", &FaceConfig::bbox_scale, read_float),
        optional_field("bbox_square", &FaceConfig::bbox_square, read_bool),
    };
    return read_record(v, "FaceConfig", fields);
}

// An empty object gives a present record, which Config::tagger() then returns in place of its own
// fallback.
Result<TaggerConfig> read_tagger(const Json& v) {
    static const std::vector<Field<TaggerConfig>> fields = {
        optional_field("threshold", &TaggerConfig::threshold, read_float),
        optional_field("model", &TaggerConfig::model, read_text),
        optional_field("language", &TaggerConfig::language, read_text),
    };
    return read_record(v, "TaggerConfig", fields);
}

// In array form `args` is the third element and `type` the fourth, so an opener without arguments
// or icon is [path, name, null, type, null].
Result<OpenerConfig> read_opener(const Json& v) {
    static const std::vector<Field<OpenerConfig>> fields = {
        required_field("path", &OpenerConfig::path, read_text),
        required_field("name", &OpenerConfig::name, read_text),
        optional_field("args", &OpenerConfig::args, read_texts),
        required_field("type", &OpenerConfig::type, read_text),
        optional_field("icon", &OpenerConfig::icon, read_text),
    };
    return read_record(v, "OpenerConfig", fields);
}

Result<IgnoreConfig> read_ignore(const Json& v) {
    static const std::vector<Field<IgnoreConfig>> fields = {
        required_field("content", &IgnoreConfig::content, read_text),
        required_field("kind", &IgnoreConfig::kind, read_ignore_kind),
    };
    return read_record(v, "IgnoreConfig", fields);
}

// The lambdas bind the extra arguments of the generic readers, as a field's reader takes the JSON
// value alone. One bad ignore entry fails the whole scan record.
Result<ScanConfig> read_scan(const Json& v) {
    static const std::vector<Field<ScanConfig>> fields = {
        optional_field("image_size_min", &ScanConfig::image_size_min,
                       [](const Json& j) { return read_unsigned<std::uint32_t>(j, "u32"); }),
        optional_field("image_formats", &ScanConfig::image_formats, read_texts),
        optional_field("ignore", &ScanConfig::ignore,
                       [](const Json& j) { return read_list<IgnoreConfig>(j, read_ignore); }),
    };
    return read_record(v, "ScanConfig", fields);
}

Result<ClusteringConfig> read_clustering(const Json& v) {
    static const std::vector<Field<ClusteringConfig>> fields = {
        optional_field("group_threshold", &ClusteringConfig::group_threshold, read_float),
        optional_field("group_same_threshold", &ClusteringConfig::group_same_threshold, read_float),
        optional_field("face_threshold", &ClusteringConfig::face_threshold, read_float),
    };
    return read_record(v, "ClusteringConfig", fields);
}

// A misspelt device or mode name fails the reading rather than turning into Auto.
Result<InferenceConfig> read_inference(const Json& v) {
    static const std::vector<Field<InferenceConfig>> fields = {
        optional_field("device", &InferenceConfig::device, read_device),
        optional_field("processing_mode", &InferenceConfig::processing_mode, read_mode),
        optional_field("enable_model_warmup", &InferenceConfig::enable_model_warmup, read_bool),
        optional_field("batch_size", &InferenceConfig::batch_size,
                       [](const Json& j) { return read_unsigned<std::uint64_t>(j, "u64"); }),
        optional_field("memory_threshold_mb", &InferenceConfig::memory_threshold_mb,
                       [](const Json& j) { return read_unsigned<std::uint64_t>(j, "u64"); }),
    };
    return read_record(v, "InferenceConfig", fields);
}

}  // namespace

std::string_view to_text(InferenceDevice device) {
    switch (device) {
        case InferenceDevice::Cpu: return "cpu";
        case InferenceDevice::Gpu: return "gpu";
        case InferenceDevice::Auto: return "auto";
    }
    // Reached only by a value that is none of the enumerators; without a default label, compilers
    // can warn when a new one is not handled.
    return "auto";
}

std::string_view to_text(ProcessingMode mode) {
    switch (mode) {
        case ProcessingMode::Serial: return "serial";
        case ProcessingMode::Parallel: return "parallel";
        case ProcessingMode::Auto: return "auto";
    }
    return "auto";
}

std::string_view to_name(ProcessingMode mode) {
    switch (mode) {
        case ProcessingMode::Serial: return "Serial";
        case ProcessingMode::Parallel: return "Parallel";
        case ProcessingMode::Auto: return "Auto";
    }
    return "Auto";
}

// Sets the formats, the minimum image size and the resume switch; other members keep what a fresh
// Config holds. The raw formats are copied in the letter case supplied, whereas formats() lowers
// them.
Config Config::defaults() {
    Config config;
    std::vector<std::string> formats(std::begin(BUILT_IN_FORMATS), std::end(BUILT_IN_FORMATS));
    auto raw = image_raw::supported_formats();
    formats.insert(formats.end(), raw.begin(), raw.end());
    config.image_formats = std::move(formats);
    config.image_size_min = 144;
    config.auto_resume_index = true;
    return config;
}

// Starts from a fresh Config, not from defaults(), so an absent key does not pick up the values
// set there. The array form needs exactly 13 elements in the order of this table.
Result<Config> Config::from_json(const Json& value) {
    static const std::vector<Field<Config>> fields = {
        optional_field("data_dir", &Config::data_dir, read_text),
        optional_field("image_size_min", &Config::image_size_min,
                       [](const Json& j) { return read_unsigned<std::uint32_t>(j, "u32"); }),
        optional_field("image_formats", &Config::image_formats, read_texts),
        optional_field("face", &Config::face, read_face),
        optional_field("auto_refresh_index", &Config::auto_refresh_index, read_bool),
        optional_field("auto_update", &Config::auto_update, read_bool),
        optional_field("auto_delete_missing", &Config::auto_delete_missing, read_bool),
        optional_field("auto_resume_index", &Config::auto_resume_index, read_bool),
        optional_field("tagger", &Config::tagger_config, read_tagger),
        optional_field("opener", &Config::opener, [](const Json& j) { return read_list<OpenerConfig>(j, read_opener); }),
        optional_field("scan_option", &Config::scan_option, read_scan),
        optional_field("clustering_option", &Config::clustering_option, read_clustering),
        optional_field("inference", &Config::inference, read_inference),
    };
    // Kept apart because read_record demands an array as long as its table: as a fourteenth entry,
    // this field would make 13-element arrays fail. It can therefore be given only in an object.
    static const std::vector<Field<Config>> object_only = {
        optional_field("share_on_public_addresses", &Config::share_on_public_addresses, read_bool),
    };
    auto record = read_record(value, "Config", fields);
    if (!record || !value.is_object()) return record;
    for (const auto& field : object_only) {
        auto it = value.find(field.key);
        if (it == value.end()) continue;
        auto done = field.read(*it, *record);
        if (!done) return std::move(done).error();
    }
    return record;
}

// The scan option's list wins over the top-level one, and the built-in formats serve only when
// neither is present. A list that is given but empty counts as present.
std::vector<std::string> Config::formats() const {
    std::vector<std::string> formats;
    if (scan_option && scan_option->image_formats) {
        formats = *scan_option->image_formats;
    } else if (image_formats) {
        formats = *image_formats;
    } else {
        formats.assign(std::begin(BUILT_IN_FORMATS), std::end(BUILT_IN_FORMATS));
    }
    // Added whichever list was chosen, even an empty one; repeated names are not removed.
    for (const auto& raw : image_raw::supported_formats()) formats.push_back(lower(raw));
    return formats;
}

std::string Config::exts() const {
    const auto formats = this->formats();
    std::string joined;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i > 0) joined += ',';
        joined += formats[i];
    }
    // Doubled braces print one brace and the inner pair takes the list: jpg and png give
    // *.{jpg,png}.
    return fmt::format("*.{{{}}}", joined);
}

// A given record is returned whole, even when its language is empty; the locale fills in only when
// there is no record.
TaggerConfig Config::tagger() const {
    if (tagger_config) return *tagger_config;
    TaggerConfig effective;
    effective.language = system_locale().value_or("en-US");
    return effective;
}

// Works out an empty language itself, with the same fallback as Config::tagger(). The match is
// exact, so "zh" and "zh-TW" give false.
bool TaggerConfig::is_chinese() const {
    std::string tag = language ? *language : system_locale().value_or("en-US");
    return tag == "zh-CN";
}

}  // namespace tesvani::config
