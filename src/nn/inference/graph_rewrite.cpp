/*
 * Reads an ONNX model straight from its protobuf bytes, finds two operator chains in its graph and
 * writes them back in another form, copying everything else as it stood. fuse_for_cpu splits the
 * messages into Field views with parse, builds Node records from them and hands these to Graph,
 * which indexes the writer and the readers of a value by name. The rewrites edit no bytes: they
 * mark nodes as replaced, dropped or preceded by added ones, and the closing loops turn the marks
 * into output. rewrite_affine must run before rewrite_hard_swish, because it fills the channels
 * map that the second pass looks up. The model buffer has to stay alive and unchanged throughout,
 * since the fields are views into it.
 */
#include "nn/inference/graph_rewrite.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tesvani::nn::inference::graph_rewrite {
namespace {

// The protobuf wire format, as far as a model needs it.
enum Wire : uint32_t { VARINT = 0, FIXED64 = 1, BYTES = 2, FIXED32 = 5 };

// One decoded field. Both spans point into the buffer given to parse, so copying a Field is cheap
// but it must not outlive that buffer. raw includes the key, which lets an unchanged field be
// written out byte for byte.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;                  // VARINT; FIXED32 and FIXED64 bits
    std::span<const uint8_t> bytes;      // BYTES payload
    std::span<const uint8_t> raw;        // the whole field as it was written
};

// Gathers seven bits per byte, lowest group first, until a byte without the high bit: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300. Returns false when the input ends inside a number or ten bytes in a
// row ask for more; pos has moved even then.
bool read_varint(std::span<const uint8_t> in, size_t& pos, uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
        const uint8_t byte = in[pos++];
        out |= uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Splits one message level and does not descend: a nested message stays a BYTES payload that needs
// its own parse. A truncated field or another wire type makes the whole result absent, while empty
// input gives an empty list.
std::optional<std::vector<Field>> parse(std::span<const uint8_t> in) {
    std::vector<Field> fields;
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t start = pos;
        uint64_t key = 0;
        if (!read_varint(in, pos, key)) return std::nullopt;
        Field f;
        f.number = uint32_t(key >> 3);
        f.wire = uint32_t(key & 7);
        if (f.wire == VARINT) {
            if (!read_varint(in, pos, f.value)) return std::nullopt;
        } else if (f.wire == FIXED64 || f.wire == FIXED32) {
            const size_t size = f.wire == FIXED64 ? 8 : 4;
            if (in.size() - pos < size) return std::nullopt;
            // On a little-endian host the four bytes of a FIXED32 land in the low half of value,
            // which is the half float_of reads; the upper half keeps its initial zero.
            std::memcpy(&f.value, in.data() + pos, size);
            pos += size;
        } else if (f.wire == BYTES) {
            uint64_t length = 0;
            // The length is compared with what is left instead of being added to pos, because a
            // huge length could wrap the sum around and pass the test.
            if (!read_varint(in, pos, length) || length > in.size() - pos) return std::nullopt;
            f.bytes = in.subspan(pos, size_t(length));
            pos += size_t(length);
        } else {
            return std::nullopt;
        }
        f.raw = in.subspan(start, pos - start);
        fields.push_back(f);
    }
    return fields;
}

// The inverse of read_varint: 300 goes out as 0xAC 0x02, and zero still takes one byte.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits, so this is the lowest group of seven with the
        // continuation bit set.
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// Writes key, length and payload. The key holds the number above three wire bits, so field 5 gives
// (5 << 3) | 2 = 42.
void put_bytes(std::vector<uint8_t>& out, uint32_t number, std::span<const uint8_t> payload) {
    put_varint(out, (uint64_t(number) << 3) | BYTES);
    put_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

void put_text(std::vector<uint8_t>& out, uint32_t number, std::string_view text) {
    put_bytes(out, number, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A view, not a copy: text that has to be kept goes into a std::string, as the node names do.
std::string_view text_of(const Field& f) {
    return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

// Field numbers of the messages touched here.
constexpr uint32_t MODEL_GRAPH = 7;
constexpr uint32_t GRAPH_NODE = 1;
// Numbers count within their own message: 1 is a node in a graph, an input in a node and the name
// in an attribute. Compare them only with fields parsed from the matching message.
constexpr uint32_t NODE_INPUT = 1, NODE_OUTPUT = 2, NODE_NAME = 3, NODE_OP = 4, NODE_ATTRIBUTE = 5;
constexpr uint32_t ATTR_NAME = 1, ATTR_FLOAT = 2, ATTR_TENSOR = 5, ATTR_TYPE = 20;
constexpr uint32_t ATTR_TYPE_FLOAT = 1, ATTR_TYPE_TENSOR = 4;
constexpr uint32_t TENSOR_DIMS = 1, TENSOR_TYPE = 2, TENSOR_FLOATS = 4, TENSOR_RAW = 9;
constexpr uint64_t TENSOR_TYPE_FLOAT = 1;

// A parsed graph node together with the marks the rewrites leave on it. inputs, outputs and op are
// not updated by a rewrite, so they go on describing the node as it was read; touched tells
// whether that is still what will be written.
struct Node {
    std::vector<Field> fields;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string op;
    // Leaves the node itself out of the output; anything in its added list is still written.
    bool dropped = false;
    //! The node written anew, in place of its fields.
    std::optional<std::vector<uint8_t>> replaced;
    //! Nodes written before this one (the constants a rewrite adds).
    std::vector<std::vector<uint8_t>> added;
};

// The float values and dimensions of a Constant node's tensor; absent for anything else.
struct ConstantValue {
    // Empty for a scalar, which has no dimension fields.
    std::vector<int64_t> dims;
    std::vector<float> values;
};

// The fields of the node's attribute of that name, absent when it has none.
std::optional<std::vector<Field>> attribute(const Node& node, std::string_view name) {
    for (const auto& f : node.fields) {
        if (f.number != NODE_ATTRIBUTE || f.wire != BYTES) continue;
        auto fields = parse(f.bytes);
        // One unreadable attribute ends the search, even if a later one carries the name.
        if (!fields) return std::nullopt;
        const bool named = std::any_of(fields->begin(), fields->end(), [&](const Field& a) {
            return a.number == ATTR_NAME && a.wire == BYTES && text_of(a) == name;
        });
        if (named) return fields;
    }
    return std::nullopt;
}

std::optional<Field> tensor_attribute(const Node& node, std::string_view name) {
    const auto fields = attribute(node, name);
    if (!fields) return std::nullopt;
    for (const auto& a : *fields) {
        // The Field may leave this function although the vector holding it does not, because its
        // spans view the model's bytes and not the vector.
        if (a.number == ATTR_TENSOR && a.wire == BYTES) return a;
    }
    return std::nullopt;
}

// Reinterprets the low 32 bits as a float, so 0x3F800000 becomes 1.0; a numeric cast would convert
// the integer instead.
float float_of(uint64_t bits) {
    float v;
    const auto word = uint32_t(bits);
    std::memcpy(&v, &word, 4);
    return v;
}

// Supplies no default for a missing attribute. The absent result compares unequal to any number,
// so a match on it fails.
std::optional<float> float_attribute(const Node& node, std::string_view name) {
    const auto fields = attribute(node, name);
    if (!fields) return std::nullopt;
    for (const auto& a : *fields) {
        if (a.number == ATTR_FLOAT && a.wire == FIXED32) return float_of(a.value);
    }
    return std::nullopt;
}

// Accepts both protobuf forms of a repeated field: one entry per field, or packed into a single
// BYTES payload. Values may come from the raw bytes or from the float list.
std::optional<ConstantValue> constant_value(const Node& node) {
    if (node.op != "Constant") return std::nullopt;
    const auto tensor = tensor_attribute(node, "value");
    if (!tensor) return std::nullopt;
    auto fields = parse(tensor->bytes);
    if (!fields) return std::nullopt;
    ConstantValue out;
    bool is_float = false;
    for (const auto& f : *fields) {
        if (f.number == TENSOR_DIMS && f.wire == VARINT) out.dims.push_back(int64_t(f.value));
        if (f.number == TENSOR_DIMS && f.wire == BYTES) {
            size_t pos = 0;
            uint64_t v = 0;
            while (pos < f.bytes.size() && read_varint(f.bytes, pos, v)) out.dims.push_back(int64_t(v));
        }
        if (f.number == TENSOR_TYPE && f.wire == VARINT) is_float = f.value == TENSOR_TYPE_FLOAT;
        if ((f.number == TENSOR_RAW || f.number == TENSOR_FLOATS) && f.wire == BYTES) {
            // The division rounds down, so trailing bytes too few for a float are ignored.
            out.values.resize(f.bytes.size() / 4);
            std::memcpy(out.values.data(), f.bytes.data(), out.values.size() * 4);
        }
        if (f.number == TENSOR_FLOATS && f.wire == FIXED32) out.values.push_back(float_of(f.value));
    }
    // Checked after the loop because the type field may follow the data. A tensor that states no
    // type is refused too.
    if (!is_float) return std::nullopt;
    return out;
}

// The Constant node written with a new float tensor (its other tensor and node fields kept).
std::vector<uint8_t> with_tensor(const Node& node, const std::vector<int64_t>& dims,
                                 const std::vector<float>& values) {
    std::vector<uint8_t> out;
    for (const auto& f : node.fields) {
        auto attribute = f.number == NODE_ATTRIBUTE ? parse(f.bytes) : std::nullopt;
        // Other node fields, and attributes that do not parse, are copied as written.
        if (!attribute) {
            out.insert(out.end(), f.raw.begin(), f.raw.end());
            continue;
        }
        std::vector<uint8_t> rewritten;
        for (const auto& a : *attribute) {
            if (a.number != ATTR_TENSOR || a.wire != BYTES) {
                rewritten.insert(rewritten.end(), a.raw.begin(), a.raw.end());
                continue;
            }
            std::vector<uint8_t> tensor;
            // Empty dims write no dimension field at all, which makes the tensor a scalar.
            // rewrite_affine uses this for the scale.
            for (int64_t d : dims) {
                put_varint(tensor, (uint64_t(TENSOR_DIMS) << 3) | VARINT);
                put_varint(tensor, uint64_t(d));
            }
            const auto tensor_fields = parse(a.bytes);
            if (!tensor_fields) continue;
            for (const auto& t : *tensor_fields) {
                // Dimensions and floats are repeated fields, so old entries left here would add to
                // the new ones. Both storage forms go, because the values are written once as raw
                // bytes; the element type and other fields stay.
                if (t.number == TENSOR_DIMS || t.number == TENSOR_FLOATS || t.number == TENSOR_RAW) continue;
                tensor.insert(tensor.end(), t.raw.begin(), t.raw.end());
            }
            put_bytes(tensor, TENSOR_RAW,
                      {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
            put_bytes(rewritten, ATTR_TENSOR, tensor);
        }
        put_bytes(out, NODE_ATTRIBUTE, rewritten);
    }
    return out;
}

std::vector<uint8_t> float_attribute_bytes(std::string_view name, float value) {
    std::vector<uint8_t> out;
    put_text(out, ATTR_NAME, name);
    put_varint(out, (uint64_t(ATTR_FLOAT) << 3) | FIXED32);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // Shifting writes the lowest byte first whatever the host's order, as the wire format asks:
    // 1.0 goes out as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(bits >> (8 * i)));
    // VARINT is 0, so the shifted number is already the full key: 20 << 3 = 160, written as the
    // two bytes 0xA0 0x01.
    put_varint(out, uint64_t(ATTR_TYPE) << 3);
    put_varint(out, ATTR_TYPE_FLOAT);
    return out;
}

// A node of the given inputs and outputs; the name is kept from `like`.
std::vector<uint8_t> node_bytes(const Node& like, std::string_view op,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs,
                                const std::vector<std::vector<uint8_t>>& attributes = {}) {
    std::vector<uint8_t> out;
    // ONNX tells inputs apart by position, so they must go out in the caller's order.
    for (const auto& in : inputs) put_text(out, NODE_INPUT, in);
    for (const auto& o : outputs) put_text(out, NODE_OUTPUT, o);
    // Only the name is carried over. Attributes of `like` are left behind, as they belong to its
    // old operator; the caller passes the ones the new operator needs.
    for (const auto& f : like.fields) {
        if (f.number == NODE_NAME) out.insert(out.end(), f.raw.begin(), f.raw.end());
    }
    put_text(out, NODE_OP, op);
    for (const auto& a : attributes) put_bytes(out, NODE_ATTRIBUTE, a);
    return out;
}

// A Constant node giving a float vector of the values.
std::vector<uint8_t> constant_node(const std::string& name, const std::vector<float>& values) {
    std::vector<uint8_t> tensor;
    put_varint(tensor, (uint64_t(TENSOR_DIMS) << 3) | VARINT);
    // The single dimension is the value count, so 32 values make a tensor of shape {32}, the form
    // batch normalisation expects for its parameters.
    put_varint(tensor, values.size());
    put_varint(tensor, (uint64_t(TENSOR_TYPE) << 3) | VARINT);
    put_varint(tensor, TENSOR_TYPE_FLOAT);
    put_bytes(tensor, TENSOR_RAW, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
    std::vector<uint8_t> value;
    put_text(value, ATTR_NAME, "value");
    put_bytes(value, ATTR_TENSOR, tensor);
    put_varint(value, uint64_t(ATTR_TYPE) << 3);
    put_varint(value, ATTR_TYPE_TENSOR);
    std::vector<uint8_t> out;
    put_text(out, NODE_OUTPUT, name);
    put_text(out, NODE_NAME, name);
    put_text(out, NODE_OP, "Constant");
    put_bytes(out, NODE_ATTRIBUTE, value);
    return out;
}

// A node that a rewrite has already claimed. Matching it again would work from inputs and an
// operator that no longer hold, and would overwrite the earlier result.
bool touched(const Node& node) { return node.dropped || node.replaced.has_value(); }

// Looks up nodes by the value names that connect them. The indexes are built once and do not
// follow the rewrites, so searches keep seeing the graph as it was read, including nodes since
// dropped.
class Graph {
public:
    explicit Graph(std::vector<Node> nodes) : nodes_(std::move(nodes)) {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            for (const auto& o : nodes_[i].outputs) producer_[o] = i;
            // A node is listed once per input, so one that reads the same value twice counts as
            // two readers and sole_consumer gives nothing for that value.
            for (const auto& in : nodes_[i].inputs) consumers_[in].push_back(i);
        }
    }

    // The rewrites hold references to elements and the maps hold indices, so nodes may be changed
    // in place but not inserted, removed or reordered. New nodes go through Node::added instead.
    std::vector<Node>& nodes() { return nodes_; }

    // Null for a name that no node writes, such as a graph input or an initialiser.
    const Node* producer(const std::string& name) const {
        const auto it = producer_.find(name);
        return it == producer_.end() ? nullptr : &nodes_[it->second];
    }
    // The one node reading `name`, absent when none or several do.
    std::optional<size_t> sole_consumer(const std::string& name) const {
        const auto it = consumers_.find(name);
        if (it == consumers_.end() || it->second.size() != 1) return std::nullopt;
        return it->second.front();
    }
    // The value of a one-value float constant read only by its node.
    std::optional<float> own_scalar(const std::string& name) const {
        const Node* node = producer(name);
        // With a single reader the constant can be rewritten in place without changing what
        // another node receives.
        if (node == nullptr || !sole_consumer(name)) return std::nullopt;
        const auto value = constant_value(*node);
        // Shapes {} and {1} pass; {1, 1} does not, though it also holds one value.
        if (!value || value->values.size() != 1 || value->dims.size() > 1) return std::nullopt;
        return value->values.front();
    }
    // Looser than own_scalar: the constant may have other readers and any rank. That is enough
    // where its value is only compared and the constant itself stays as it is.
    std::optional<float> scalar(const std::string& name) const {
        const Node* node = producer(name);
        const auto value = node != nullptr ? constant_value(*node) : std::nullopt;
        if (!value || value->values.size() != 1) return std::nullopt;
        return value->values.front();
    }
    // Throws for a name without a producer, so call it only once own_scalar has succeeded for that
    // name.
    Node& node_of(const std::string& name) { return nodes_[producer_.at(name)]; }
    //! Channels of a value the rewrites have learnt (a convolution's scaled and shifted output).
    std::map<std::string, int64_t> channels;

private:
    std::vector<Node> nodes_;
    std::map<std::string, size_t> producer_;
    std::map<std::string, std::vector<size_t>> consumers_;
};

// The output channels of the convolution behind `name` (directly or through a batch
// normalisation), absent when no convolution with a constant weight produces it.
std::optional<int64_t> convolution_channels(const Graph& graph, const std::string& name) {
    const Node* node = graph.producer(name);
    // Looks through one batch normalisation, which leaves the channel count as it is.
    if (node != nullptr && node->op == "BatchNormalization" && !node->inputs.empty()) {
        node = graph.producer(node->inputs.front());
    }
    if (node == nullptr || node->op != "Conv" || node->inputs.size() < 2) return std::nullopt;
    const Node* weight = graph.producer(node->inputs[1]);
    const auto value = weight != nullptr ? constant_value(*weight) : std::nullopt;
    // A two-dimensional convolution's weight is {out, in / group, height, width}, so {32, 3, 3, 3}
    // gives 32. The count must be positive because it later sizes vectors.
    if (!value || value->dims.size() != 4 || value->dims.front() <= 0) return std::nullopt;
    return value->dims.front();
}

// Conv -> Mul(s) -> Add(b) with one-value s and b: the runtime folds Mul(conv, scalar) and
// Add(conv, per-channel) into the convolution, so the pair is written that way.
size_t rewrite_affine(Graph& graph) {
    size_t count = 0;
    for (auto& mul : graph.nodes()) {
        if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1) continue;
        // The constant may stand on either side. If the first input is not one, the second is
        // taken as s and tested below.
        const bool first = graph.own_scalar(mul.inputs[0]).has_value();
        const std::string x = mul.inputs[first ? 1 : 0];
        const std::string s = mul.inputs[first ? 0 : 1];
        const auto scale = graph.own_scalar(s);
        const auto channels = convolution_channels(graph, x);
        // The convolution's output must feed this Mul alone, or it would still be needed unscaled.
        if (!scale || !channels || !graph.sole_consumer(x)) continue;
        const auto add_index = graph.sole_consumer(mul.outputs[0]);
        if (!add_index) continue;
        Node& add = graph.nodes()[*add_index];
        if (add.op != "Add" || add.inputs.size() != 2 || add.outputs.size() != 1) continue;
        const std::string b = add.inputs[0] == mul.outputs[0] ? add.inputs[1] : add.inputs[0];
        const auto shift = graph.own_scalar(b);
        if (!shift) continue;
        // Nothing is marked before this point, so a chain that fails a test stays as it was.
        Node& scale_node = graph.node_of(s);
        scale_node.replaced = with_tensor(scale_node, {}, {*scale});
        Node& shift_node = graph.node_of(b);
        // Shape {C, 1, 1} broadcasts along the channel axis of an {N, C, H, W} output. With 32
        // channels and a shift of 0.5 it holds 32 copies of 0.5, which adds the same amount
        // everywhere as the single value did.
        shift_node.replaced =
            with_tensor(shift_node, {*channels, 1, 1}, std::vector<float>(size_t(*channels), *shift));
        mul.replaced = node_bytes(mul, "Mul", {x, s}, mul.outputs);
        add.replaced = node_bytes(add, "Add", {mul.outputs[0], b}, add.outputs);
        // Filed under the Add's output, the name a following hard swish reads as its y.
        graph.channels[add.outputs[0]] = *channels;
        ++count;
    }
    return count;
}

// A one-value scale and shift of the hard swish `from` (of `channels` channels): as a batch
// normalisation of mean 0, variance 1 and epsilon 0 (the same s * x + b) the runtime computes it
// in its blocked layout, where two element-wise steps left it for the plain layout and back.
bool shift_as_normalisation(Graph& graph, const Node& from, int64_t channels) {
    auto& nodes = graph.nodes();
    // `from` is the chain's Div, already dropped, but its output name lives on as the output of
    // the rewritten Mul.
    const std::string x = from.outputs[0];
    const auto mul_index = graph.sole_consumer(x);
    if (!mul_index) return false;
    Node& mul = nodes[*mul_index];
    if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1 || touched(mul)) return false;
    const std::string s = mul.inputs[0] == x ? mul.inputs[1] : mul.inputs[0];
    const auto scale = graph.own_scalar(s);
    const auto add_index = graph.sole_consumer(mul.outputs[0]);
    if (!scale || !add_index) return false;
    Node& add = nodes[*add_index];
    if (add.op != "Add" || add.inputs.size() != 2 || add.outputs.size() != 1 || touched(add)) return false;
    const std::string b = add.inputs[0] == mul.outputs[0] ? add.inputs[1] : add.inputs[0];
    const auto shift = graph.own_scalar(b);
    if (!shift) return false;
    // Built from the Add's output, which is unique in a valid graph, so the parameters of
    // different pairs do not collide.
    const std::string base = add.outputs[0] + "/normalisation";
    const auto n = size_t(channels);
    // The order is fixed by the operator: after x come scale, shift, mean and variance. The result
    // is s * (x - 0) / sqrt(1 + 0) + b, so s = 2, b = 1 and x = 3 give 7.
    const std::vector<std::pair<std::string, float>> parameters = {
        {base + "/scale", *scale}, {base + "/shift", *shift}, {base + "/mean", 0.0f},
        {base + "/variance", 1.0f}};
    std::vector<std::string> inputs = {x};
    for (const auto& [name, value] : parameters) {
        // Attached to the Mul so that they are written ahead of it; ONNX wants a value produced
        // before the node that reads it.
        mul.added.push_back(constant_node(name, std::vector<float>(n, value)));
        inputs.push_back(name);
    }
    // Takes over the Add's output name, so later readers need no change and the Add can go.
    // Epsilon has to be stated, because the operator's default is a small non-zero number that
    // would alter the scale.
    mul.replaced = node_bytes(mul, "BatchNormalization", inputs, add.outputs,
                              {float_attribute_bytes("epsilon", 0.0f)});
    add.dropped = true;
    return true;
}

// Add(y, 3) -> Clip(0, 6) -> Mul(y, .) -> Div(., 6) becomes Mul(y, HardSigmoid(y)), which the
// runtime fuses into the convolution before it.
size_t rewrite_hard_swish(Graph& graph, size_t& normalised) {
    size_t count = 0;
    auto& nodes = graph.nodes();
    for (auto& add : nodes) {
        // An Add that rewrite_affine used as a shift is already touched and is passed over here,
        // even if its constant is 3.
        if (add.op != "Add" || add.inputs.size() != 2 || add.outputs.size() != 1 || touched(add)) continue;
        const bool first = graph.scalar(add.inputs[0]) == 3.0f;
        const std::string y = add.inputs[first ? 1 : 0];
        // An absent scalar is unequal to 3, so this also rejects inputs that are not constants.
        if (graph.scalar(add.inputs[first ? 0 : 1]) != 3.0f) continue;
        const auto clip_index = graph.sole_consumer(add.outputs[0]);
        if (!clip_index) continue;
        Node& clip = nodes[*clip_index];
        // The sum must be the value being clipped and not one of the bounds. front() is valid
        // because the node was found as a reader of that sum.
        if (clip.op != "Clip" || clip.outputs.size() != 1 || clip.inputs.front() != add.outputs[0] ||
            touched(clip)) {
            continue;
        }
        // Clip takes its bounds as inputs in newer operator sets and as attributes in older ones.
        // A bound left out fails the match.
        const bool bounded =
            clip.inputs.size() == 3
                ? graph.scalar(clip.inputs[1]) == 0.0f && graph.scalar(clip.inputs[2]) == 6.0f
                : clip.inputs.size() == 1 && float_attribute(clip, "min") == 0.0f &&
                      float_attribute(clip, "max") == 6.0f;
        const auto mul_index = graph.sole_consumer(clip.outputs[0]);
        if (!bounded || !mul_index) continue;
        Node& mul = nodes[*mul_index];
        if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1 || touched(mul)) continue;
        // y itself is read by both the Add and this Mul, so it is compared by name and not put
        // through sole_consumer.
        const bool pairs = (mul.inputs[0] == y && mul.inputs[1] == clip.outputs[0]) ||
                           (mul.inputs[1] == y && mul.inputs[0] == clip.outputs[0]);
        const auto div_index = graph.sole_consumer(mul.outputs[0]);
        if (!pairs || !div_index) continue;
        Node& div = nodes[*div_index];
        if (div.op != "Div" || div.inputs.size() != 2 || div.outputs.size() != 1 || touched(div) ||
            div.inputs[0] != mul.outputs[0] || graph.scalar(div.inputs[1]) != 6.0f) {
            continue;
        }
        // HardSigmoid clamps y / 6 + 0.5 to the range 0 to 1, which is clip(y + 3, 0, 6) / 6, so
        // the division is already inside. For y = 2 the old chain gives 2 * 5 / 6 = 1.667 and the
        // new one 2 * 0.833, the same.
        add.replaced = node_bytes(add, "HardSigmoid", {y}, add.outputs,
                                  {float_attribute_bytes("alpha", 1.0f / 6.0f),
                                   float_attribute_bytes("beta", 0.5f)});
        // Writes under the Div's output name, so whatever read the Div now reads this node.
        mul.replaced = node_bytes(mul, "Mul", {y, add.outputs[0]}, div.outputs);
        clip.dropped = true;
        div.dropped = true;
        ++count;
        // Known only when y came out of rewrite_affine; otherwise the scale and shift stay two
        // nodes.
        const auto channels = graph.channels.find(y);
        if (channels != graph.channels.end() && shift_as_normalisation(graph, div, channels->second)) {
            ++normalised;
        }
    }
    return count;
}

}  // namespace

utils::Result<Rewritten> fuse_for_cpu(std::span<const uint8_t> model) {
    const auto fields = parse(model);
    if (!fields) return utils::Error("not an ONNX model: its bytes do not parse");
    const auto graph_field = std::find_if(fields->begin(), fields->end(), [](const Field& f) {
        return f.number == MODEL_GRAPH && f.wire == BYTES;
    });
    // Empty input ends here too, since parse accepts it as a message without fields.
    if (graph_field == fields->end()) return utils::Error("not an ONNX model: it has no graph");
    const auto graph_fields = parse(graph_field->bytes);
    if (!graph_fields) return utils::Error("not an ONNX model: its graph does not parse");

    std::vector<Node> nodes;
    for (const auto& f : *graph_fields) {
        if (f.number != GRAPH_NODE || f.wire != BYTES) continue;
        auto node_fields = parse(f.bytes);
        if (!node_fields) return utils::Error("not an ONNX model: a node does not parse");
        Node node;
        node.fields = std::move(*node_fields);
        for (const auto& nf : node.fields) {
            if (nf.wire != BYTES) continue;
            if (nf.number == NODE_INPUT) node.inputs.emplace_back(text_of(nf));
            if (nf.number == NODE_OUTPUT) node.outputs.emplace_back(text_of(nf));
            if (nf.number == NODE_OP) node.op = text_of(nf);
        }
        nodes.push_back(std::move(node));
    }
    Graph graph(std::move(nodes));
    Rewritten out;
    out.affine = rewrite_affine(graph);
    out.hard_swish = rewrite_hard_swish(graph, out.normalised);
    // normalised needs no test, as it rises only after hard_swish has.
    if (out.affine == 0 && out.hard_swish == 0) {
        out.model.assign(model.begin(), model.end());
        return out;
    }

    std::vector<uint8_t> graph_bytes;
    size_t next = 0;
    for (const auto& f : *graph_fields) {
        // This test must equal the one used when the nodes were collected. next advances once per
        // node field, and a mismatch would pair the following nodes with the wrong bytes.
        if (f.number != GRAPH_NODE || f.wire != BYTES) {
            graph_bytes.insert(graph_bytes.end(), f.raw.begin(), f.raw.end());
            continue;
        }
        const Node& node = graph.nodes()[next++];
        // Comes before the dropped test and the node itself, so added constants are written in
        // either case and precede their reader.
        for (const auto& added : node.added) put_bytes(graph_bytes, GRAPH_NODE, added);
        if (node.dropped) continue;
        // Replacements are bare payloads and need a key and length from put_bytes; raw already has
        // both.
        if (node.replaced) put_bytes(graph_bytes, GRAPH_NODE, *node.replaced);
        else graph_bytes.insert(graph_bytes.end(), f.raw.begin(), f.raw.end());
    }
    out.model.reserve(model.size());
    for (const auto& f : *fields) {
        // Compares addresses to pick out the very field that was parsed, so f has to stay a
        // reference.
        if (&f == &*graph_field) put_bytes(out.model, MODEL_GRAPH, graph_bytes);
        else out.model.insert(out.model.end(), f.raw.begin(), f.raw.end());
    }
    return out;
}

}  // namespace tesvani::nn::inference::graph_rewrite
