#!/usr/bin/python3
"""Rewrites the face recognizer's network so that its input is the one the
face engine feeds: blue-green-red planes of the aligned 112 x 112 crop, each
byte v as (v - 127.5) / 127.5, with a free batch dimension.

The original network reads red-green-blue planes normalised as (v - 127) / 128
with a batch of exactly 1. Its first layer is a convolution of the input, so
both differences fold into that convolution:
  - swapping its weights' input channels 0 and 2 turns it into a reader of
    blue-green-red planes;
  - with x_old = (v - 127) / 128 = k * x_new + c (k = 127.5 / 128,
    c = 0.5 / 128), W * x_old + B = (k W) * x_new + (B + c * sum(W)).
The bias term is exact wherever the kernel lies on the picture; at the one
pixel border the zero padding of the original meant v = 127, of the new one
v = 127.5, a difference of half a grey level there.

Usage: prepare-recognizer.py ORIGINAL.onnx PREPARED.onnx
"""
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SCALE = 127.5 / 128.0
OFFSET = 0.5 / 128.0
EMBEDDING_SIZE = 512


def fail(message):
    sys.stderr.write("prepare-recognizer: %s\n" % message)
    sys.exit(1)


def prepare(model):
    graph = model.graph
    initializers = {t.name: t for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in initializers]
    if len(inputs) != 1 or len(graph.output) != 1:
        fail("expected one input and one output")
    source = inputs[0].name

    readers = [n for n in graph.node if source in n.input]
    if len(readers) != 1 or readers[0].op_type != "Conv" or readers[0].input[0] != source:
        fail("the input is not read by exactly one convolution")
    conv = readers[0]
    group = next((a.i for a in conv.attribute if a.name == "group"), 1)
    if group != 1 or len(conv.input) < 2 or conv.input[1] not in initializers:
        fail("the first convolution is not a plain convolution with stored weights")

    weights = numpy_helper.to_array(initializers[conv.input[1]]).astype(np.float32)
    if weights.ndim != 4 or weights.shape[1] != 3:
        fail("the first convolution does not read three planes")
    out_channels = weights.shape[0]
    if len(conv.input) >= 3 and conv.input[2]:
        bias = numpy_helper.to_array(initializers[conv.input[2]]).astype(np.float32)
    else:
        bias = np.zeros(out_channels, np.float32)
        bias_name = conv.output[0] + "_folded_bias"
        graph.initializer.append(numpy_helper.from_array(bias, bias_name))
        initializers[bias_name] = graph.initializer[-1]
        if len(conv.input) == 2:
            conv.input.append(bias_name)
        else:
            conv.input[2] = bias_name

    # Fold the normalisation in float64, then swap the planes.
    w64 = weights.astype(np.float64)
    new_bias = bias.astype(np.float64) + OFFSET * w64.sum(axis=(1, 2, 3))
    new_weights = (SCALE * w64)[:, ::-1, :, :]
    initializers[conv.input[1]].CopyFrom(
        numpy_helper.from_array(np.ascontiguousarray(new_weights, np.float32), conv.input[1]))
    initializers[conv.input[2]].CopyFrom(
        numpy_helper.from_array(new_bias.astype(np.float32), conv.input[2]))

    # A free batch dimension on the input and the output; the final Reshape
    # must then keep the batch instead of fixing it to 1.
    inputs[0].type.tensor_type.shape.dim[0].ClearField("dim_value")
    inputs[0].type.tensor_type.shape.dim[0].dim_param = "N"
    output = graph.output[0]
    output.type.tensor_type.shape.dim[0].ClearField("dim_value")
    output.type.tensor_type.shape.dim[0].dim_param = "N"
    producer = [n for n in graph.node if output.name in n.output]
    if len(producer) != 1 or producer[0].op_type not in ("Reshape", "Flatten"):
        fail("the output is not made by a Reshape or Flatten")
    if producer[0].op_type == "Reshape":
        shape_name = producer[0].input[1]
        if shape_name not in initializers:
            fail("the final Reshape's shape is not stored")
        shape = numpy_helper.to_array(initializers[shape_name])
        if list(shape) not in ([1, EMBEDDING_SIZE], [1, -1]):
            fail("unexpected final shape %s" % list(shape))
        initializers[shape_name].CopyFrom(
            numpy_helper.from_array(np.array([-1, EMBEDDING_SIZE], np.int64), shape_name))
    return model


def main():
    if len(sys.argv) != 3:
        fail("usage: prepare-recognizer.py ORIGINAL.onnx PREPARED.onnx")
    model = onnx.load(sys.argv[1])
    prepared = prepare(model)
    onnx.checker.check_model(prepared)
    onnx.save(prepared, sys.argv[2])


if __name__ == "__main__":
    main()
