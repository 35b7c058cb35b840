#!/usr/bin/python3
"""Writes the tiny ONNX models the tests load: the exact input/output names, shapes and element
types of each real model, with small hand-set weights whose outputs are easy to predict.
Run with Debian's python3 (python3-onnx): /usr/bin/python3 scripts/gen_test_models.py

Most models look only at the mean colour of their input (or of each grid cell), so a test can
steer the output by painting the image: the comments of each model say how."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "models")
OPSET = 17


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, name, inputs, outputs, initializers, metadata=None):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="tesvani-test-models")
    for key, value in (metadata or {}).items():
        entry = m.metadata_props.add()
        entry.key = key
        entry.value = value
    return m


def save(m, name):
    m.ir_version = 8
    onnx.checker.check_model(m)
    path = os.path.join(OUT, name)
    onnx.save(m, path)
    print(f"wrote {os.path.relpath(path)} ({os.path.getsize(path)} bytes)")


def float_in(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def mean_rgb_nodes(x, out):
    """[N,3,H,W] -> [N,3]: the mean of each channel."""
    return [
        helper.make_node("GlobalAveragePool", [x], [out + "_pool"]),
        helper.make_node("Flatten", [out + "_pool"], [out], axis=1),
    ]


def add_one():
    """y = x + 1 over [N, 4] floats: the smallest model that proves the runtime loads and runs."""
    return model([helper.make_node("Add", ["x", "one"], ["y"])], "add_one",
                 [float_in("x", ["N", 4])], [float_in("y", ["N", 4])],
                 [const("one", np.ones((1, 4), dtype=np.float32))])


def linear_head(name, input_name, input_shape, output_name, output_shape, weight, bias):
    """output = mean_rgb(input) @ weight + bias."""
    nodes = mean_rgb_nodes(input_name, "rgb") + [
        helper.make_node("MatMul", ["rgb", "weight"], ["mm"]),
        helper.make_node("Add", ["mm", "bias"], [output_name]),
    ]
    return model(nodes, name, [float_in(input_name, input_shape)],
                 [float_in(output_name, output_shape)],
                 [const("weight", weight.astype(np.float32)), const("bias", bias.astype(np.float32))])


def ramp(rows, cols, seed):
    """A deterministic weight matrix without any randomness source."""
    i = np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)
    return np.sin(i * 0.37 + seed).astype(np.float32)


def image_feature():
    """"input" [1,3,224,224] -> "output" [1,384]: feature d = sum_c mean_c * sin(0.37 (c*384+d))."""
    return linear_head("image_feature", "input", [1, 3, 224, 224], "output", [1, 384],
                       ramp(3, 384, 0.0), np.zeros(384))


def blur_detector():
    """"input" [batch,3,640,640] (B, G, R planes, normalised) -> "output" [batch,2] logits.
    Logit 0 (sharp) = mean of plane 0 (blue), logit 1 (blurred) = mean of plane 2 (red):
    a blue image is sharp, a red one blurred."""
    weight = np.array([[1, 0], [0, 0], [0, 1]], dtype=np.float32)
    return linear_head("blur_detector", "input", ["batch", 3, 640, 640], "output", ["batch", 2],
                       weight, np.zeros(2))


def arcface():
    """"input" [batch,3,112,112] -> "output" [batch,512]."""
    return linear_head("arcface", "input", ["batch", 3, 112, 112], "output", ["batch", 512],
                       ramp(3, 512, 1.0), np.zeros(512))


def siglip_vision():
    """"pixel_values" [batch,3,256,256] -> "last_hidden_state" [batch,4,768] (three axes, declared
    first) and "pooler_output" [batch,768] = mean_rgb @ sin ramp; the embedding is the 2-D one."""
    nodes = mean_rgb_nodes("pixel_values", "rgb") + [
        helper.make_node("MatMul", ["rgb", "weight"], ["pooler_output"]),
        helper.make_node("Unsqueeze", ["pooler_output", "axis1"], ["pooled3"]),
        helper.make_node("Expand", ["pooled3", "hidden_shape"], ["last_hidden_state"]),
    ]
    return model(nodes, "siglip_vision", [float_in("pixel_values", ["batch", 3, 256, 256])],
                 [float_in("last_hidden_state", ["batch", 4, 768]),
                  float_in("pooler_output", ["batch", 768])],
                 [const("weight", ramp(3, 768, 2.0)), const("axis1", np.array([1], dtype=np.int64)),
                  const("hidden_shape", np.array([1, 4, 768], dtype=np.int64))])


def siglip_text():
    """"input_ids" int64 [batch,64] -> "last_hidden_state" [batch,64,768] and "pooler_output"
    [batch,768]. pooler_output[n, d] = sum_t ids[n, t] * (t + 1) * 0.001 + d * 0.0001, so a test can
    recover the weighted id sum from any column."""
    positions = ((np.arange(64, dtype=np.float32) + 1.0) * 0.001).reshape(64, 1)
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("MatMul", ["ids_f", "positions"], ["weighted"]),
        helper.make_node("Add", ["weighted", "columns"], ["pooler_output"]),
        helper.make_node("Unsqueeze", ["ids_f", "axis2"], ["ids3"]),
        helper.make_node("Mul", ["ids3", "hidden_scale"], ["last_hidden_state"]),
    ]
    return model(nodes, "siglip_text",
                 [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", 64])],
                 [float_in("last_hidden_state", ["batch", 64, 768]),
                  float_in("pooler_output", ["batch", 768])],
                 [const("positions", positions),
                  const("columns", (np.arange(768, dtype=np.float32) * 0.0001).reshape(1, 768)),
                  const("axis2", np.array([2], dtype=np.int64)),
                  const("hidden_scale", np.full((1, 1, 768), 0.01, dtype=np.float32))])


TAG_COUNT = 10861


def tagger():
    """"input" [batch,448,448,3] (channel last, 0..255) -> "output" [batch,10861] probabilities.
    score i = sigmoid(w_i . mean_rgb / 255 * 12 + b_i): rows 0-3 follow red, rows 4 and 5 follow
    red, row 6 follows green, row 7 follows blue, every other row stays near 0."""
    weight = np.zeros((3, TAG_COUNT), dtype=np.float32)
    bias = np.full(TAG_COUNT, -12.0, dtype=np.float32)
    for row, channel in [(0, 0), (1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 1), (7, 2)]:
        weight[channel, row] = 24.0 / 255.0
    bias[5] = -13.0  # row 5 scores a little lower than row 4 on the same red image
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["rgb"], axes=[1, 2], keepdims=0),
        helper.make_node("MatMul", ["rgb", "weight"], ["mm"]),
        helper.make_node("Add", ["mm", "bias"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["output"]),
    ]
    # ReduceMean takes axes as an attribute up to opset 17.
    return model(nodes, "tagger", [float_in("input", ["batch", 448, 448, 3])],
                 [float_in("output", ["batch", TAG_COUNT])],
                 [const("weight", weight), const("bias", bias)])


FACE_LANDMARKS = [(-0.3, -0.25), (0.3, -0.25), (0.0, 0.05), (-0.25, 0.35), (0.25, 0.35)]


def yolov8n_face():
    """"images" [1,3,640,640] (0..1) -> three levels [1,80,640/s,640/s] for s = 8, 16, 32.
    Only the stride-32 level finds faces: per 32 x 32 cell, from its mean colour, face logit
    (channel 64) = 20 (r - g - b) - 5, so a red cell is a confident face (255,0,0 -> about 1;
    64,0,0 -> about 0.5) and white, black or grey cells are not. Every side's distance bins peak at
    bin 1, so a face's box reaches about one cell beyond its cell's centre each way. The five
    landmarks sit at face-shaped offsets from the cell centre (FACE_LANDMARKS, in cells: eyes,
    nose, mouth corners), visibility logit 5. The stride-8 and stride-16 levels score -20."""
    nodes, outputs, initializers = [], [], []
    for index, stride in enumerate([8, 16, 32]):
        weight = np.zeros((80, 3, 1, 1), dtype=np.float32)
        bias = np.zeros(80, dtype=np.float32)
        for side in range(4):
            bias[side * 16 + 1] = 8.0
        bias[64] = -20.0
        if stride == 32:
            weight[64, :, 0, 0] = [20.0, -20.0, -20.0]
            bias[64] = -5.0
        for k, (dx, dy) in enumerate(FACE_LANDMARKS):
            # x = (raw * 2 + anchor - 0.5) * stride, so raw = (offset + 0.5) / 2.
            bias[65 + 3 * k] = (dx + 0.5) / 2.0
            bias[65 + 3 * k + 1] = (dy + 0.5) / 2.0
            bias[65 + 3 * k + 2] = 5.0
        name = f"output{index}"
        nodes += [
            helper.make_node("AveragePool", ["images"], [f"pool{stride}"],
                             kernel_shape=[stride, stride], strides=[stride, stride]),
            helper.make_node("Conv", [f"pool{stride}", f"weight{stride}", f"bias{stride}"], [name]),
        ]
        initializers += [const(f"weight{stride}", weight), const(f"bias{stride}", bias)]
        cells = 640 // stride
        outputs.append(float_in(name, [1, 80, cells, cells]))
    return model(nodes, "yolov8n_face", [float_in("images", [1, 3, 640, 640])], outputs,
                 initializers)


def yunet():
    """"images" [batch,3,128,128] (0..255) -> "x_cls" [batch,336,1], "x_box" [batch,336,4],
    "x_obj" [batch,336], "x_kpt" [batch,336,10]. Anchors as the real model orders them (strides 8,
    16, 32, row by row). Per anchor, from its cell's mean colour: class and objectness are
    sigmoid(0.15 (r + g - 2 b) - 3), so red (64,0,0 and brighter) and skin tones score about 1,
    while white, grey, black and magenta (160,0,96) cells score at most 0.25: the face detector's
    half-sure faces of 64,0,0 are confirmed and those of 160,0,96 are not. The box is the anchor's
    cell widened by one stride each way, the landmarks sit on the anchor."""
    size = 128
    weight = np.zeros((16, 3, 1, 1), dtype=np.float32)
    bias = np.zeros(16, dtype=np.float32)
    for channel in (0, 5):  # class logit, objectness logit
        weight[channel, :, 0, 0] = [0.15, 0.15, -0.3]
        bias[channel] = -3.0
    boxes, points = [], []
    for stride in [8, 16, 32]:
        cells = size // stride
        for i in range(cells):
            for j in range(cells):
                x, y = j * stride, i * stride
                boxes.append([x - stride, y - stride, x + stride, y + stride])
                points.append([x, y] * 5)
    anchors = len(boxes)
    nodes, levels = [], []
    for stride in [8, 16, 32]:
        nodes += [
            helper.make_node("AveragePool", ["images"], [f"pool{stride}"],
                             kernel_shape=[stride, stride], strides=[stride, stride]),
            helper.make_node("Conv", [f"pool{stride}", "weight", "bias"], [f"head{stride}"]),
            helper.make_node("Reshape", [f"head{stride}", "flat_shape"], [f"flat{stride}"]),
            helper.make_node("Transpose", [f"flat{stride}"], [f"level{stride}"], perm=[0, 2, 1]),
        ]
        levels.append(f"level{stride}")
    nodes += [
        helper.make_node("Concat", levels, ["heads"], axis=1),
        helper.make_node("Split", ["heads", "split_sizes"], ["cls_raw", "box_raw", "obj_raw",
                                                             "kpt_raw"], axis=2),
        helper.make_node("Sigmoid", ["cls_raw"], ["x_cls"]),
        helper.make_node("Add", ["box_raw", "anchor_boxes"], ["x_box"]),
        helper.make_node("Sigmoid", ["obj_raw"], ["obj3"]),
        helper.make_node("Squeeze", ["obj3", "axis2"], ["x_obj"]),
        helper.make_node("Add", ["kpt_raw", "anchor_points"], ["x_kpt"]),
    ]
    return model(nodes, "yunet", [float_in("images", ["batch", 3, size, size])],
                 [float_in("x_cls", ["batch", anchors, 1]), float_in("x_box", ["batch", anchors, 4]),
                  float_in("x_obj", ["batch", anchors]), float_in("x_kpt", ["batch", anchors, 10])],
                 [const("weight", weight), const("bias", bias),
                  const("flat_shape", np.array([0, 16, -1], dtype=np.int64)),
                  const("split_sizes", np.array([1, 4, 1, 10], dtype=np.int64)),
                  const("axis2", np.array([2], dtype=np.int64)),
                  const("anchor_boxes", np.array(boxes, dtype=np.float32).reshape(1, anchors, 4)),
                  const("anchor_points", np.array(points, dtype=np.float32).reshape(1, anchors, 10))])


def ppocr_det():
    """"x" [N,3,H,W] (normalised to -1..1) -> "sigmoid_0.tmp_0" [N,1,H,W]: text probability
    sigmoid(-4 (r + g + b)): dark pixels are text (about 1), white ones background (about 0)."""
    weight = np.full((1, 3, 1, 1), -4.0, dtype=np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "weight"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["sigmoid_0.tmp_0"]),
    ]
    return model(nodes, "ppocr_det", [float_in("x", ["N", 3, "H", "W"])],
                 [float_in("sigmoid_0.tmp_0", ["N", 1, "H", "W"])], [const("weight", weight)])


REC_CHARACTERS = ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"]


def ppocr_rec(width="W"):
    """"x" [N,3,48,W] (values v/255 in 0..1; W fixed when `width` is a number) -> "softmax_11.tmp_0" [N,W/8,12] with the dictionary
    "a".."j" in the metadata key "character" (12 classes: blank, 10 entries, space). Each 8-pixel
    column block gives one step, from the smallest value of each channel in it (so a dark mark
    on white counts whatever its height): white -> blank, black -> "a" (class 1), red -> "b",
    green -> "c", blue -> "d"."""
    classes = len(REC_CHARACTERS) + 2
    weight = np.zeros((classes, 3, 1, 1), dtype=np.float32)
    bias = np.full(classes, -10.0, dtype=np.float32)
    # Logit = 5 * rgb . (2v - 1): each class answers its colour's corners of the unit cube.
    for cls, rgb in [(0, [5, 5, 5]), (1, [-5, -5, -5]), (2, [5, -5, -5]), (3, [-5, 5, -5]),
                     (4, [-5, -5, 5])]:
        weight[cls, :, 0, 0] = [2 * v for v in rgb]
        bias[cls] = -float(sum(rgb))
    nodes = [
        helper.make_node("Neg", ["x"], ["negated"]),
        helper.make_node("MaxPool", ["negated"], ["negated_min"], kernel_shape=[48, 8], strides=[48, 8]),
        helper.make_node("Neg", ["negated_min"], ["pool"]),
        helper.make_node("Conv", ["pool", "weight", "bias"], ["logits4"]),
        helper.make_node("Squeeze", ["logits4", "axis2"], ["logits3"]),
        helper.make_node("Transpose", ["logits3"], ["logits"], perm=[0, 2, 1]),
        helper.make_node("Softmax", ["logits"], ["softmax_11.tmp_0"], axis=-1),
    ]
    return model(nodes, "ppocr_rec", [float_in("x", ["N", 3, 48, width])],
                 [float_in("softmax_11.tmp_0", ["N", "T", classes])],
                 [const("weight", weight), const("bias", bias),
                  const("axis2", np.array([2], dtype=np.int64))],
                 metadata={"character": "\n".join(REC_CHARACTERS)})


def batch_collapse():
    """"x" [N,3,2,2] -> "y" [1,3,2,2], the sum over the batch: a model that accepts a batch but
    answers with one entry, so splitting its output per image must fail."""
    nodes = [helper.make_node("ReduceSum", ["x", "axis0"], ["y"], keepdims=1)]
    return model(nodes, "batch_collapse", [float_in("x", ["N", 3, 2, 2])],
                 [float_in("y", [1, 3, 2, 2])], [const("axis0", np.array([0], dtype=np.int64))])


def main():
    os.makedirs(OUT, exist_ok=True)
    save(add_one(), "add_one.onnx")
    save(image_feature(), "image_feature.onnx")
    save(blur_detector(), "blur_detector.onnx")
    save(siglip_vision(), "siglip_vision.onnx")
    save(siglip_text(), "siglip_text.onnx")
    save(tagger(), "tagger.onnx")
    save(yolov8n_face(), "yolov8n_face.onnx")
    save(arcface(), "arcface.onnx")
    save(yunet(), "yunet.onnx")
    save(ppocr_det(), "ppocr_det.onnx")
    save(ppocr_rec(), "ppocr_rec.onnx")
    # Refuses every batch wider than 320 columns: a recogniser that fails some batches only.
    save(ppocr_rec(320), "ppocr_rec_320.onnx")
    save(batch_collapse(), "batch_collapse.onnx")


if __name__ == "__main__":
    sys.exit(main())
