/*
 * Feeds small JSON texts through `read` and checks what the resulting config turns into:
 * environment variables, float text, a scan pattern, the tagger's language and the merged
 * inference file. The tests share the process environment and the stored config, so each one first
 * sets or removes the state its expectations rest on. The last test follows the whole path, from
 * `apply` through the stored value and the environment to the file on disk.
 */
#include "config/config.h"

#include "utils/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tesvani;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Order matters: `exported` returns values in this order and the expected lists are compared by
// position, so the eighth value is the processing mode. A name added here needs a value at the
// same place in each expected list.
const char* EXPORTED[] = {"TESVANI_FACE_SCORE_THR",     "TESVANI_FACE_BBOX_SCALE",  "TESVANI_FACE_BBOX_SQUARE",
                          "TESVANI_AUTO_REFRESH_INDEX", "TESVANI_DELETE_MISSING",   "TESVANI_AUTO_RESUME_INDEX",
                          "TESVANI_INFERENCE_DEVICE",   "TESVANI_PROCESSING_MODE",  "TESVANI_ENABLE_MODEL_WARMUP",
                          "TESVANI_BATCH_SIZE",         "TESVANI_MEMORY_THRESHOLD_MB"};

// A config that is refused marks the test as failed but still yields a default one, so the caller
// can go on without touching an empty result.
config::Config read(const char* json) {
    auto config = config::Config::from_json(Json::parse(json));
    EXPECT_TRUE(config);
    return config ? *config : config::Config{};
}

// A variable that is not set comes back as nullopt, which keeps it apart from one set to an empty
// text.
std::vector<std::optional<std::string>> exported() {
    std::vector<std::optional<std::string>> values;
    for (const char* name : EXPORTED) values.push_back(utils::env::get(name));
    return values;
}

}  // namespace

TEST(ConfigExport, SetsVariablesByTheTable) {
    using V = std::vector<std::optional<std::string>>;
    const auto none = std::nullopt;
    // Values inherited from the shell or left by another test would otherwise show up where `none`
    // is expected.
    for (const char* name : EXPORTED) utils::env::remove(name);

    read("{}").set_env();
    // Without a face section its three variables stay unset, while the switches and the inference
    // values are written with their defaults.
    EXPECT_EQ(exported(), (V{none, none, none, "false", "false", "true", "auto", "auto", "true", "1", "2048"}));

    read(R"({"face": {"score_thr": 0.5, "bbox_scale": 1, "bbox_square": false}, "auto_refresh_index": true,
             "auto_delete_missing": true, "auto_resume_index": false,
             "inference": {"device": "Gpu", "processing_mode": "SERIAL", "enable_model_warmup": false,
                           "batch_size": 8, "memory_threshold_mb": 4096}})")
        .set_env();
    // Device and mode are written in lower case: "Gpu" gives "gpu" and "SERIAL" gives "serial".
    EXPECT_EQ(exported(), (V{"0.5", "1", "false", "true", "true", "false", "gpu", "serial", "false", "8", "4096"}));

    // Nothing is ever removed: absent fields and an empty inference section leave the old values.
    read(R"({"face": {"bbox_square": true}, "inference": {}})").set_env();
    // The three index switches do not keep old values: absent from the JSON, they return to false,
    // false and true, while 0.5 and 1 remain from the call before.
    EXPECT_EQ(exported(), (V{"0.5", "1", "true", "false", "false", "true", "gpu", "serial", "false", "8", "4096"}));
}

TEST(ConfigExport, FloatsAreShortestPositional) {
    struct Case {
        float value;
        const char* text;
    };
    // The text is the shortest that names the same float: 0.2f widened to double would print as
    // 0.20000000298. Very small and very large values must not switch to an exponent.
    const Case cases[] = {{1.0f, "1"}, {0.5f, "0.5"}, {0.2f, "0.2"}, {0.72f, "0.72"}, {1e-5f, "0.00001"},
                          {1e10f, "10000000000"}, {-0.25f, "-0.25"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config::format_float(c.value), c.text);
    }
}

TEST(ConfigExport, ScanPattern) {
    const std::string raw_upper = "MRW,ARW,SRF,SR2,MEF,ORF,ARI,MOS,SRW,ERF,KDC,DCS,RW2,RAF,DCR,DNG,CR2,PEF,CRW,IIQ,3FR,NRW,NEF";
    const std::string raw_lower = "mrw,arw,srf,sr2,mef,orf,ari,mos,srw,erf,kdc,dcs,rw2,raf,dcr,dng,cr2,pef,crw,iiq,3fr,nrw,nef";
    struct Case {
        const char* name;
        config::Config config;
        std::string expected;
    };
    // The scan option's list beats the top-level one even when empty, which leaves just the raw
    // formats; without that list the top-level "a" is used. Entries go in as written, so " x"
    // keeps its space. Only `defaults()` adds the upper-case raw names, parsed configs get the
    // lower-case ones.
    const Case cases[] = {
        {"defaults", config::Config::defaults(), "*.{avif,gif,jpg,jpeg,png,webp," + raw_upper + "," + raw_lower + "}"},
        {"nothing configured", read("{}"), "*.{avif,gif,jpg,jpeg,png,webp," + raw_lower + "}"},
        {"scan list wins", read(R"({"image_formats": ["a"], "scan_option": {"image_formats": ["JPEG", " x"]}})"),
         "*.{JPEG, x," + raw_lower + "}"},
        {"empty scan list", read(R"({"image_formats": ["a"], "scan_option": {"image_formats": []}})"),
         "*.{" + raw_lower + "}"},
        {"scan without list", read(R"({"image_formats": ["a"], "scan_option": {}})"), "*.{a," + raw_lower + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.exts(), c.expected);
    }
}

TEST(ConfigExport, TaggerLanguage) {
    // Both rank above LANG in the usual locale order, so they must be gone for LANG to decide.
    utils::env::remove("LC_ALL");
    utils::env::remove("LC_MESSAGES");
    utils::env::set("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(config::system_locale(), "zh-CN");
    EXPECT_EQ(read("{}").tagger().language, "zh-CN");
    EXPECT_TRUE(read("{}").tagger().is_chinese());
    EXPECT_TRUE(read(R"({"tagger": {}})").tagger().is_chinese());
    // A tagger section without a language leaves the field empty, and `is_chinese` then goes by
    // the locale. A missing section has its language filled in from the locale instead.
    EXPECT_FALSE(read(R"({"tagger": {}})").tagger().language);
    // The comparison is case-sensitive, and a language that is given keeps the Chinese locale from
    // being consulted.
    EXPECT_FALSE(read(R"({"tagger": {"language": "zh-cn"}})").tagger().is_chinese());

    // "C" names no language, so the filled-in default becomes en-US.
    utils::env::set("LANG", "C");
    EXPECT_EQ(config::system_locale(), std::nullopt);
    EXPECT_EQ(read("{}").tagger().language, "en-US");
    EXPECT_FALSE(read(R"({"tagger": {}})").tagger().is_chinese());
    EXPECT_TRUE(read(R"({"tagger": {"language": "zh-CN"}})").tagger().is_chinese());
}

TEST(ConfigExport, InferenceFileKeepsOtherKeys) {
    auto merged = config::merge_inference_env("A=1\n# comment\n\n  B  =  two  \r\nA=3\nTESVANI_PROCESSING_MODE=serial\n",
                                              read(R"({"inference": {"device": "cpu"}})"));
    // The later A wins, the comment and blank line are dropped, and spaces and the carriage return
    // around B are trimmed. The old "serial" gives way to "auto" because the file gets a mode even
    // when the section names none, unlike the environment.
    EXPECT_EQ(merged, "A=3\nB=two\nTESVANI_INFERENCE_DEVICE=cpu\nTESVANI_PROCESSING_MODE=auto\n");
    EXPECT_EQ(config::merge_inference_env("", read("{}")),
              "TESVANI_INFERENCE_DEVICE=auto\nTESVANI_PROCESSING_MODE=auto\n");
}

TEST(ConfigExport, ApplyStoresExportsAndWritesTheFile) {
    // The process id keeps test processes running at the same time out of each other's folder.
    fs::path work = fs::temp_directory_path() / ("tesvani_config_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "data");
    utils::env::set("TESVANI_WORK_DIR", work.string());
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // `apply` reads the file.
    std::ofstream(work / "data" / ".env") << "KEEP=1\n";

    // Drops a config stored by an earlier test, so that `cfg` falls back to the defaults.
    config::forget_stored();
    EXPECT_EQ(config::cfg(), config::Config::defaults());
    auto loaded = read(R"({"inference": {"processing_mode": "parallel"}})");
    config::Config::apply(loaded);
    EXPECT_EQ(config::cfg(), loaded);
    EXPECT_EQ(utils::env::get("TESVANI_PROCESSING_MODE"), "parallel");
    std::ifstream in(work / "data" / ".env");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "KEEP=1\nTESVANI_INFERENCE_DEVICE=auto\nTESVANI_PROCESSING_MODE=parallel\n");
    fs::remove_all(work);
    config::forget_stored();
}
