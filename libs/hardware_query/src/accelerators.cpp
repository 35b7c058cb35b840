/*
 * Finds neural, tensor and FPGA accelerators by matching identifiers in the output of lsusb and
 * lspci, in files under /sys and in the TPU_NAME variable, then fills their records with figures
 * written into the code. Performance, power and clock values are thus looked up, not measured; the
 * Python probes and the driver's version file add just a version string. The detectors share the
 * small helpers at the top, which turn a program that cannot run or a file that cannot be opened
 * into an empty result. A source that is absent therefore adds no entry and does not fail the
 * query.
 */
#include "hardware_query/cpu.h"
#include "hardware_query/fpga.h"
#include "hardware_query/npu.h"
#include "hardware_query/tpu.h"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

namespace tesvani::hardware_query {
namespace {

namespace fs = std::filesystem;

// A listed name maps to the text "true"; an unlisted one has no key at all, not "false". The map
// keeps names in alphabetical order, whatever order they are passed in.
std::map<std::string, std::string> flags(std::initializer_list<const char*> names) {
    std::map<std::string, std::string> map;
    for (const char* name : names) map.emplace(name, "true");
    return map;
}

// Runs a program without arguments and splits what it printed. The exit status is ignored, so
// lines printed before a failure still count; an unset runner or a program that did not start
// gives no lines.
std::vector<std::string> listing(const SystemAccess& system, const char* program) {
    if (!system.run) return {};
    auto out = system.run(program, {});
    if (!out) return {};
    return output_lines(out->output);
}

bool contains(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

// Unlike listing(), this insists on exit status 0, because a failed import ends Python with a
// non-zero status and leaves no version to report. Trimming drops the newline that print() adds.
std::optional<std::string> python_version(const SystemAccess& system, const char* script) {
    if (!system.run) return std::nullopt;
    auto out = system.run("python3", {"-c", script});
    if (!out || out->exit_status != 0) return std::nullopt;
    return std::string(cpu::trim(out->output));
}

// An absent or unreadable file gives nothing, while an empty one gives an empty string. Callers
// that compare identifiers rely on the trimming, since files under /sys end in a newline.
std::optional<std::string> read_trimmed(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // The view from trim() points into the temporary string, so it is copied within the same
    // expression, before that temporary is destroyed.
    return std::string(cpu::trim(text.str()));
}

// Pads to at least four upper-case digits, so 0x9C4 becomes "09C4"; a value above 0xFFFF keeps its
// extra digits.
std::string hex4(uint32_t value) { return fmt::format("{:04X}", value); }

}  // namespace

namespace npu {

std::optional<std::string> NPUInfo::get_intel_ncs_driver_version(const SystemAccess& system) {
    return python_version(system, "import openvino; print(openvino.__version__)");
}

error::Result<std::vector<NPUInfo>> NPUInfo::query_all(const SystemAccess& system) {
    std::vector<NPUInfo> found;
    for (const auto& line : listing(system, "lsusb")) {
        // Plain substring test on the whole line: the vendor id is looked for first, then the
        // product id further down.
        if (!contains(line, "03e7")) continue;
        NPUInfo stick;
        stick.vendor = NPUVendor::Intel;
        stick.architecture = NPUArchitecture::IntelNCS;
        stick.power_watts = 1.0f;
        stick.form_factor = 2;
        if (contains(line, "2485")) {
            stick.name = "Intel Neural Compute Stick 2";
            stick.device_id = "03e7:2485";
            stick.supported_frameworks = {"OpenVINO", "ONNX Runtime"};
            stick.peak_performance = 4.0f;
        } else if (contains(line, "f63b")) {
            stick.name = "Intel Neural Compute Stick";
            stick.device_id = "03e7:f63b";
            stick.supported_frameworks = {"OpenVINO"};
            stick.peak_performance = 0.1f;
        } else {
            // A device of this vendor with another product id is left out, so the Python probe
            // below runs just for recognised sticks, once for each.
            continue;
        }
        stick.driver_version = get_intel_ncs_driver_version(system);
        found.push_back(std::move(stick));
    }
    // With an error code, exists() reports a failed lookup as false instead of throwing, which
    // keeps this query from failing.
    std::error_code ec;
    if (fs::exists(system.path("/sys/class/intel_gna"), ec)) {
        NPUInfo gna;
        gna.vendor = NPUVendor::Intel;
        gna.name = "Intel Gaussian Neural Accelerator";
        gna.architecture = NPUArchitecture::IntelGNA;
        // Stays empty when the version file cannot be opened; the accelerator is still reported,
        // because the folder alone proves its presence.
        gna.driver_version = read_trimmed(system.path("/sys/module/intel_gna/version"));
        gna.supported_frameworks = {"OpenVINO", "Intel GNA Library"};
        gna.capabilities = flags({"keyword_spotting", "noise_reduction"});
        gna.peak_performance = 1.0f;
        gna.power_watts = 0.5f;
        gna.clock_mhz = 400;
        gna.form_factor = 0;
        found.push_back(std::move(gna));
    }
    return found;
}

}  // namespace npu

namespace tpu {

// The cloud, Habana and Coral branches all take their driver version from here, and each entry
// starts a new interpreter. The prefix is added only after the probe succeeded, so a failure gives
// nothing rather than a bare "TensorFlow ".
std::optional<std::string> TPUInfo::get_tpu_driver_version(const SystemAccess& system) {
    auto version = python_version(system, "import tensorflow; print(tensorflow.__version__)");
    if (!version) return std::nullopt;
    return "TensorFlow " + *version;
}

error::Result<std::vector<TPUInfo>> TPUInfo::query_all(const SystemAccess& system) {
    std::vector<TPUInfo> found;
    // The variable alone decides: when it is set, one cloud entry is added without contacting any
    // device. The check on system.env comes first because calling an empty std::function throws.
    if (auto name = system.env ? system.env("TPU_NAME") : std::nullopt) {
        TPUInfo cloud;
        cloud.vendor = TPUVendor::Google;
        cloud.name = "Google Cloud TPU (" + *name + ")";
        cloud.device_id = *name;
        struct Generation {
            const char* word;
            TPUArchitecture architecture;
            float peak, memory;
        };
        // Searched in this order, and the first word found in the name wins. A name holding both
        // "v4" and "v2" therefore counts as V4.
        const Generation generations[] = {{"v5", TPUArchitecture::V5, 275.0f, 16.0f},
                                          {"v4", TPUArchitecture::V4, 275.0f, 32.0f},
                                          {"v3", TPUArchitecture::V3, 123.0f, 16.0f},
                                          {"v2", TPUArchitecture::V2, 45.0f, 8.0f}};
        // Used when the name holds none of the words; the values equal the "v4" row, so the two
        // should be changed together.
        Generation chosen{"", TPUArchitecture::V4, 275.0f, 32.0f};
        for (const auto& g : generations) {
            // For example, "train-v3-8" matches neither "v5" nor "v4", then matches "v3" and gets
            // a peak of 123 and 16 GB of memory.
            if (name->find(g.word) != std::string::npos) {
                chosen = g;
                break;
            }
        }
        cloud.architecture = chosen.architecture;
        cloud.peak_performance = chosen.peak;
        cloud.memory_size_gb = chosen.memory;
        cloud.supported_frameworks = {"TensorFlow", "JAX", "PyTorch/XLA"};
        cloud.supported_precisions = {"bfloat16", "float32", "int8", "int32"};
        cloud.capabilities = flags({"matrix_units", "vector_units", "scalar_units"});
        cloud.bandwidth_gbps = 600.0f;
        cloud.core_count = 2;
        cloud.power_watts = 200.0f;
        cloud.clock_mhz = 1000;
        cloud.form_factor = 0;
        cloud.driver_version = get_tpu_driver_version(system);
        found.push_back(std::move(cloud));
    }
    std::error_code ec;
    const fs::path accel = system.path("/sys/class/accel");
    if (fs::exists(accel, ec)) {
        fs::directory_iterator it(accel, ec);
        // A folder that exists but cannot be opened is skipped like a missing one, and the Coral
        // searches below still run.
        if (!ec) {
            for (const auto& entry : it) {
                const std::string name = entry.path().filename().string();
                // rfind with position 0 is a prefix test: "accel0" passes, "myaccel0" does not.
                if (name.rfind("accel", 0) != 0) continue;
                auto vendor = read_trimmed(entry.path() / "device" / "vendor");
                // Compared as text, so the file must hold exactly this lower-case form with its
                // "0x". A card without a readable vendor file is skipped.
                if (!vendor || *vendor != "0x1da3") continue;
                auto device = read_trimmed(entry.path() / "device" / "device");
                if (!device) continue;
                TPUInfo card;
                card.vendor = TPUVendor::Intel;
                card.device_id = *device;
                if (*device == "0x1000") {
                    card.name = "Intel Habana Gaudi";
                    card.architecture = TPUArchitecture::Gaudi;
                    card.peak_performance = 400.0f;
                } else if (*device == "0x1020") {
                    card.name = "Intel Habana Gaudi2";
                    card.architecture = TPUArchitecture::Gaudi2;
                    card.peak_performance = 800.0f;
                } else if (*device == "0x1050") {
                    card.name = "Intel Habana Goya";
                    card.architecture = TPUArchitecture::Goya;
                    card.peak_performance = 100.0f;
                } else {
                    // An unlisted device id from this vendor is still reported, under a general
                    // name with the Gaudi architecture and peak figure. Its real id stays in
                    // device_id.
                    card.name = "Intel Habana Device";
                    card.architecture = TPUArchitecture::Gaudi;
                    card.peak_performance = 400.0f;
                }
                // From here on the values are the same for every Habana model; only name,
                // architecture and peak depend on the device id.
                card.supported_frameworks = {"PyTorch", "TensorFlow", "ONNX Runtime", "Habana SynapseAI"};
                card.supported_precisions = {"float32", "bfloat16", "float16", "int8"};
                card.capabilities = flags({"matrix_multiply_engine", "tensor_processor_core", "high_bandwidth_memory"});
                card.memory_size_gb = 32.0f;
                card.bandwidth_gbps = 2400.0f;
                card.core_count = 8;
                card.power_watts = 350.0f;
                card.clock_mhz = 1300;
                card.form_factor = 1;
                card.driver_version = get_tpu_driver_version(system);
                found.push_back(std::move(card));
            }
        }
    }
    // Builds one Coral entry for either connection. The PCIe form leaves device_id empty, because
    // it is recognised by words in the listing and not by an id.
    auto coral = [&](bool pcie) {
        TPUInfo entry;
        entry.vendor = TPUVendor::Google;
        entry.name = pcie ? "Google Coral Edge TPU (PCIe)" : "Google Coral Edge TPU";
        entry.architecture = TPUArchitecture::EdgeTPU;
        if (!pcie) entry.device_id = "18d1:9302";
        entry.supported_frameworks = pcie ? std::vector<std::string>{"TensorFlow Lite", "PyCoral"}
                                          : std::vector<std::string>{"TensorFlow Lite", "PyCoral", "OpenVINO"};
        entry.supported_precisions = {"int8", "uint8"};
        entry.capabilities = pcie ? flags({"quantized_only", "edge_optimized", "pcie_interface"})
                                  : flags({"quantized_only", "edge_optimized"});
        entry.peak_performance = 4.0f;
        entry.bandwidth_gbps = pcie ? 8.0f : 2.0f;
        entry.core_count = 1;
        entry.power_watts = pcie ? 2.5f : 2.0f;
        entry.clock_mhz = 500;
        entry.form_factor = pcie ? 3 : 2;
        entry.driver_version = get_tpu_driver_version(system);
        return entry;
    };
    for (const auto& line : listing(system, "lsusb")) {
        // Both ids must be on the same line. Each matching line adds its own entry, so two sticks
        // give two entries with equal contents.
        if (contains(line, "18d1") && contains(line, "9302")) found.push_back(coral(false));
    }
    for (const auto& line : listing(system, "lspci")) {
        // Matches the descriptive text lspci prints: "Coral" is enough alone, while "Google" and
        // "Edge" must occur together. The comparison is case-sensitive.
        if (contains(line, "Coral") || (contains(line, "Google") && contains(line, "Edge"))) {
            found.push_back(coral(true));
        }
    }
    return found;
}

}  // namespace tpu

namespace fpga {

// Parses text such as "0x10ee" into a number, accepting digits of either case. Unreadable, empty
// or non-hexadecimal text, or a value beyond 32 bits, gives nothing.
std::optional<uint32_t> FPGAInfo::read_hex_file(const fs::path& path) {
    auto text = read_trimmed(path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (rest.rfind("0x", 0) == 0) rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    // Eight hexadecimal digits fill 32 bits exactly. Longer text is accepted if dropping leading
    // zeros brings it down to eight: "0000120000" becomes "00120000", but "123456789" is refused.
    if (rest.empty() || rest.size() > 8) {
        // More than eight digits overflows unless they are leading zeros.
        while (rest.size() > 8 && rest.front() == '0') rest.remove_prefix(1);
        if (rest.empty() || rest.size() > 8) return std::nullopt;
    }
    // With at most eight digits left the sum cannot overflow. "10EE" runs through 1, 16, 270 and
    // ends at 4334, which is 0x10EE.
    uint32_t value = 0;
    for (char c : rest) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + uint32_t(digit);
    }
    return value;
}

error::Result<std::vector<FPGAInfo>> FPGAInfo::detect_fpgas(const SystemAccess& system) {
    return detect_pcie_fpgas(system);
}

error::Result<std::vector<FPGAInfo>> FPGAInfo::detect_pcie_fpgas(const SystemAccess& system) {
    // One row of the tables below: a PCI device id and the fixed facts reported for it. Each
    // vendor has its own table, as device ids are unique only within a vendor.
    struct Model {
        uint32_t device;
        const char* name;
        FPGAFamilyKind family;
        uint64_t logic, memory;
        uint32_t dsp, mhz;
    };
    static const Model intel[] = {
        {0x09C4, "Arria 10 GX", FPGAFamilyKind::Arria10, 1150000, 53248000, 1518, 800},
        {0x09C5, "Arria 10 GT", FPGAFamilyKind::Arria10, 1150000, 65536000, 1518, 800},
        {0x1D1C, "Stratix 10 GX", FPGAFamilyKind::Stratix10, 2753000, 229376000, 5760, 1000},
        {0x1D1D, "Stratix 10 TX", FPGAFamilyKind::Stratix10, 2753000, 229376000, 5760, 1000},
        {0x4350, "Agilex F-Series", FPGAFamilyKind::Agilex, 2700000, 270000000, 5760, 1100},
    };
    static const Model xilinx[] = {
        {0x7028, "Kintex-7 K325T", FPGAFamilyKind::Kintex7, 326080, 16020000, 840, 464},
        {0x7034, "Virtex-7 V485T", FPGAFamilyKind::Virtex7, 485760, 37080000, 2800, 600},
        {0x7020, "Zynq-7000 Z020", FPGAFamilyKind::Zynq7000, 85000, 4900000, 220, 766},
        {0x9038, "Zynq UltraScale+ ZU19EG", FPGAFamilyKind::ZynqUltraScalePlus, 1143000, 75900000, 1968, 850},
        {0x906C, "Kintex UltraScale+ KU15P", FPGAFamilyKind::KintexUltraScalePlus, 1451000, 75900000, 1968, 925},
        {0x9058, "Virtex UltraScale+ VU19P", FPGAFamilyKind::VirtexUltraScalePlus, 8938000, 270000000, 12288, 750},
        {0x5008, "Versal Prime VP1202", FPGAFamilyKind::Versal, 899000, 57600000, 1968, 1300},
    };
    std::vector<FPGAInfo> found;
    std::error_code ec;
    fs::directory_iterator it(system.path("/sys/bus/pci/devices"), ec);
    // A machine without this folder yields an empty list, not an error.
    if (ec) return found;
    for (const auto& entry : it) {
        auto vendor = read_hex_file(entry.path() / "vendor");
        auto device = read_hex_file(entry.path() / "device");
        // Both ids are needed to classify a device, so an entry lacking either is passed over.
        if (!vendor || !device) continue;
        // These four ids must stay in step with the cases of the switch below. A vendor added here
        // alone would land in the default case and be reported as Other.
        const bool known_vendor = *vendor == 0x1172 || *vendor == 0x10EE || *vendor == 0x11F8 || *vendor == 0x1204;
        if (!known_vendor) {
            auto cls = read_hex_file(entry.path() / "class");
            // Devices of other vendors count only if their full class value equals one of these
            // two; 0x120001, for instance, is refused. The four known vendors are accepted
            // whatever their class.
            if (!cls || (*cls != 0x120000 && *cls != 0x058000)) continue;
        }
        const std::string id = hex4(*device);
        FPGAInfo info;
        info.device_id = "0x" + id;
        info.vendor_id = "0x" + hex4(*vendor);
        info.interface = FPGAInterface::PCIe;
        // Fills name, family and figures from the given table. It writes to info by reference and
        // uses the device id of the current entry, so it must run before info is moved into the
        // list.
        auto apply = [&](const Model* begin, const Model* end, const char* prefix, const char* family_prefix) {
            const Model* model = std::find_if(begin, end, [&](const Model& m) { return m.device == *device; });
            // For an unlisted id the name and family carry the number, as in "Intel FPGA Device
            // 0x1234", and the four figures are not assigned.
            if (model == end) {
                info.name = fmt::format("{} FPGA Device 0x{}", prefix, id);
                info.family = {FPGAFamilyKind::Other, fmt::format("{} Device 0x{}", family_prefix, id)};
                return;
            }
            info.name = model->name;
            info.family = {model->family, {}};
            info.logic_elements = model->logic;
            info.memory_bits = model->memory;
            info.dsp_blocks = model->dsp;
            info.max_frequency_mhz = model->mhz;
        };
        switch (*vendor) {
            case 0x1172:
                info.vendor = {FPGAVendorKind::Intel, {}};
                apply(std::begin(intel), std::end(intel), "Intel", "Intel");
                info.development_tools = {"Intel Quartus Prime", "Intel OpenCL SDK", "Intel oneAPI"};
                info.capabilities = flags({"openCL_support", "oneAPI_support", "dsp_optimization"});
                break;
            case 0x10EE:
                info.vendor = {FPGAVendorKind::Xilinx, {}};
                apply(std::begin(xilinx), std::end(xilinx), "Xilinx", "Xilinx");
                info.development_tools = {"Xilinx Vivado", "Xilinx Vitis", "Xilinx Vitis AI"};
                info.capabilities = flags({"vitis_ai_support", "dpu_acceleration", "hls_support"});
                break;
            case 0x11F8:
                info.vendor = {FPGAVendorKind::Microsemi, {}};
                // This vendor and the next have no table, so the name is made from the id and no
                // figures are assigned.
                info.name = "Microsemi Device 0x" + id;
                info.family = {FPGAFamilyKind::MicrosemiDevice, {}};
                info.development_tools = {"Libero SoC"};
                info.capabilities = flags({"low_power_inference"});
                break;
            case 0x1204:
                info.vendor = {FPGAVendorKind::Lattice, {}};
                info.name = "Lattice Device 0x" + id;
                info.family = {FPGAFamilyKind::LatticeDevice, {}};
                info.development_tools = {"Lattice Diamond", "Lattice Radiant"};
                info.capabilities = flags({"edge_ai_inference", "low_power"});
                break;
            // Reached just by devices that passed the class test above; the vendor id is kept as
            // text because no kind exists for it.
            default:
                info.vendor = {FPGAVendorKind::Other, "0x" + hex4(*vendor)};
                info.name = fmt::format("FPGA Device 0x{}:0x{}", hex4(*vendor), id);
                info.family = {FPGAFamilyKind::Other, "Unknown"};
                break;
        }
        found.push_back(std::move(info));
    }
    return found;
}

}  // namespace fpga
}  // namespace tesvani::hardware_query
