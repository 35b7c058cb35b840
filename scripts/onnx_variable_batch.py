#!/usr/bin/python3
"""Makes the batch axis of a face embedder variable: the first axis of its input and output
becomes "batch", and the final Reshape that hard-codes batch 1 copies the batch axis instead
(target [1, -1] -> [0, -1]). Nothing else in the model changes.
Usage (Debian's python3 with python3-onnx): /usr/bin/python3 scripts/onnx_variable_batch.py IN OUT"""
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def main(source, target):
    model = onnx.load(source)
    graph = model.graph
    for value in list(graph.input) + list(graph.output):
        dim = value.type.tensor_type.shape.dim[0]
        if dim.dim_value != 1:
            sys.exit(f"{value.name}: first axis is not a batch of 1")
        dim.Clear()
        dim.dim_param = "batch"
    outputs = {o.name for o in graph.output}
    initializers = {t.name: t for t in graph.initializer}
    changed = 0
    for node in graph.node:
        if node.op_type != "Reshape" or node.output[0] not in outputs:
            continue
        shape = initializers.get(node.input[1])
        if shape is None:
            sys.exit(f"{node.name}: reshape target is not a constant")
        values = numpy_helper.to_array(shape)
        if values.ndim != 1 or values[0] != 1:
            sys.exit(f"{node.name}: reshape target {values} does not fix batch 1")
        values = values.copy()
        values[0] = 0  # 0 copies the input's axis
        shape.CopyFrom(numpy_helper.from_array(values.astype(np.int64), shape.name))
        changed += 1
    if changed == 0:
        sys.exit("no output reshape fixes the batch")
    onnx.checker.check_model(model)
    onnx.save(model, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
