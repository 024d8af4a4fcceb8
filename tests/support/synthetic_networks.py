#!/usr/bin/python3
"""Writes small ONNX networks that ignore their input and answer with chosen
tensors, for the face engine's edge-case tests.

Usage: synthetic_networks.py SPEC.json
SPEC is a list of networks:
  {"kind": "detector", "path": ..., "side": 640,
   "anchors": [{"stride": 8, "index": 5, "cls": .., "obj": .., "bbox": [4], "kps": [10]}],
   "extra": {"cls_16": 1},      # that many values too many in a list
   "omit": ["kps_32"]}          # outputs left out
  {"kind": "recognizer", "path": ..., "values": [..]}   # constant output 1 x len
  {"kind": "no_input", "path": ...}                      # a graph without inputs
Unlisted detector anchors get class and objectness 0; null stands for NaN.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTHS = {"cls": 1, "obj": 1, "bbox": 4, "kps": 10}
STRIDES = (8, 16, 32)


def constant_output(nodes, inits, name, stride, values, side):
    """input -> zero 1x1 convolution at the stride -> 1 x n x k, plus values."""
    k = values.shape[2]
    g = side // stride
    w, b, shp, c = name + "_w", name + "_b", name + "_shape", name + "_values"
    inits += [numpy_helper.from_array(np.zeros((k, 3, 1, 1), np.float32), w),
              numpy_helper.from_array(np.zeros((k,), np.float32), b),
              numpy_helper.from_array(np.array([1, -1, k], np.int64), shp)]
    n = g * g
    nodes += [helper.make_node("Conv", ["input", w, b], [name + "_conv"], kernel_shape=[1, 1],
                               strides=[stride, stride]),
              helper.make_node("Transpose", [name + "_conv"], [name + "_t"], perm=[0, 2, 3, 1]),
              helper.make_node("Reshape", [name + "_t", shp], [name + "_r"])]
    inits.append(numpy_helper.from_array(values[:, :n, :], c))
    if values.shape[1] > n:
        nodes.append(helper.make_node("Add", [name + "_r", c], [name + "_sum"]))
        inits.append(numpy_helper.from_array(values[:, n:, :], name + "_extra"))
        nodes.append(helper.make_node("Concat", [name + "_sum", name + "_extra"], [name], axis=1))
    else:
        nodes.append(helper.make_node("Add", [name + "_r", c], [name]))
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(values.shape))


def floats(values):
    """JSON has no NaN: null stands for it."""
    return np.array([float("nan") if v is None else v for v in values], np.float32)


def detector(spec):
    side = spec.get("side", 640)
    lists = {}
    for stride in STRIDES:
        n = (side // stride) ** 2
        for kind, width in WIDTHS.items():
            name = "%s_%d" % (kind, stride)
            lists[name] = np.zeros((1, n + spec.get("extra", {}).get(name, 0), width), np.float32)
    for a in spec.get("anchors", []):
        s, i = a["stride"], a["index"]
        for kind in WIDTHS:
            if kind in a:
                lists["%s_%d" % (kind, s)][0, i, :] = floats(a[kind])
    nodes, inits, outputs = [], [], []
    for kind in WIDTHS:
        for stride in STRIDES:
            name = "%s_%d" % (kind, stride)
            if name in spec.get("omit", []):
                continue
            outputs.append(constant_output(nodes, inits, name, stride, lists[name], side))
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])
    return helper.make_graph(nodes, "synthetic_detector", [x], outputs, inits)


def recognizer(spec):
    values = floats(spec["values"])
    k = values.size
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, 112, 112])
    # A zero 1x1 convolution with stride 112 reduces the crop to one cell.
    inits = [numpy_helper.from_array(np.zeros((k, 3, 1, 1), np.float32), "w"),
             numpy_helper.from_array(values, "b"),
             numpy_helper.from_array(np.array([-1, k], np.int64), "shape")]
    nodes = [helper.make_node("Conv", ["input", "w", "b"], ["conv"], kernel_shape=[1, 1],
                              strides=[112, 112]),
             helper.make_node("Reshape", ["conv", "shape"], ["embedding"])]
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", k])
    return helper.make_graph(nodes, "synthetic_recognizer", [x], [y], inits)


def without_input(spec):
    """A graph that only adds two stored tensors: it has no input to fix."""
    inits = [numpy_helper.from_array(np.ones((1, 4), np.float32), "a"),
             numpy_helper.from_array(np.ones((1, 4), np.float32), "b")]
    nodes = [helper.make_node("Add", ["a", "b"], ["sum"])]
    y = helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 4])
    return helper.make_graph(nodes, "no_input", [], [y], inits)


def main():
    with open(sys.argv[1]) as f:
        specs = json.load(f)
    for spec in specs:
        make = {"detector": detector, "recognizer": recognizer, "no_input": without_input}[spec["kind"]]
        graph = make(spec)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
        model.ir_version = 6
        onnx.checker.check_model(model)
        onnx.save(model, spec["path"])


if __name__ == "__main__":
    main()
