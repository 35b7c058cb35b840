#!/usr/bin/python3
"""Writes the tiny ONNX models the tests load: the exact input/output names, shapes and element
types of each real model, with trivial weights. Run with Debian's python3 (python3-onnx)."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "models")


def save(model, name):
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = os.path.join(OUT, name)
    onnx.save(model, path)
    print(f"wrote {os.path.relpath(path)}")


def add_one():
    """y = x + 1 over [N, 4] floats: the smallest model that proves the runtime loads and runs."""
    one = numpy_helper.from_array(np.ones((1, 4), dtype=np.float32), "one")
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "one"], ["y"])],
        "add_one",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])],
        [one],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    os.makedirs(OUT, exist_ok=True)
    save(add_one(), "add_one.onnx")


if __name__ == "__main__":
    sys.exit(main())
