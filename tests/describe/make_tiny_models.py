#!/usr/bin/env python3
"""Writes two tiny GGUF files for the tests of kavro-describe: a 768-wide
gemma-embedding text model and a matching gemma3-type vision projector, with
random weights from fixed seeds, so the same arguments give the same bytes.

usage: make_tiny_models.py <out-dir>   (PYTHONPATH must reach llama.cpp's gguf-py)
Writes <out-dir>/tiny-text.gguf, tiny-vision.gguf and, as a projector that the
text model refuses, tiny-vision-narrow.gguf (its projection is 512 wide).
"""
import os
import sys

import numpy as np
import gguf

WIDTH = 768          # the text model's width: every reply vector's length
HEAD_DIM = 32
HEADS = 2
FF = 128
LAYERS = 2           # the last layer attends fully (sliding-window pattern 2)


def rand(rng, *shape, scale=0.05):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def norm_weight(rng, n):
    return (1.0 + rng.standard_normal(n) * 0.01).astype(np.float32)


def vocabulary():
    tokens, scores, types = [], [], []

    def add(piece, score, kind):
        if piece in tokens:
            return
        tokens.append(piece)
        scores.append(score)
        types.append(kind)

    add("<pad>", 0.0, gguf.TokenType.CONTROL)
    add("<eos>", 0.0, gguf.TokenType.CONTROL)
    add("<bos>", 0.0, gguf.TokenType.CONTROL)
    add("<unk>", 0.0, gguf.TokenType.UNKNOWN)
    add("<start_of_image>", 0.0, gguf.TokenType.CONTROL)
    add("<end_of_image>", 0.0, gguf.TokenType.CONTROL)
    for b in range(256):
        add("<0x%02X>" % b, 0.0, gguf.TokenType.BYTE)
    # A few whole pieces, so that common text does not fall back to bytes only.
    words = ["task", ":", "search", "result", "|", "query", "red", "car", "beach",
             "the", "at", "a", "dog", "cat", "sea", "sun"]
    add("\u2581", -1.0, gguf.TokenType.NORMAL)
    for i, w in enumerate(words):
        add("\u2581" + w, -2.0 - i * 0.01, gguf.TokenType.NORMAL)
        add(w, -3.0 - i * 0.01, gguf.TokenType.NORMAL)
    for c in "abcdefghijklmnopqrstuvwxyz":
        add(c, -5.0, gguf.TokenType.NORMAL)
    return tokens, scores, types


# One direction that every token embedding and every image row shares, so that
# the vectors of texts and of images lie near one another (as a trained model's
# do for matching pairs) and description searches find photos.
def shared_direction():
    return (np.random.default_rng(99).standard_normal(WIDTH) * 0.2).astype(np.float32)


def write_text_model(path, seed):
    rng = np.random.default_rng(seed)
    tokens, scores, types = vocabulary()
    w = gguf.GGUFWriter(path, "gemma-embedding")
    w.add_name("kavro tiny text model")
    w.add_context_length(2048)
    w.add_embedding_length(WIDTH)
    w.add_block_count(LAYERS)
    w.add_feed_forward_length(FF)
    w.add_head_count(HEADS)
    w.add_head_count_kv(1)
    w.add_key_length(HEAD_DIM)
    w.add_value_length(HEAD_DIM)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_sliding_window(512)
    w.add_sliding_window_pattern(2)
    w.add_rope_freq_base(1000000.0)
    w.add_pooling_type(gguf.PoolingType.MEAN)
    w.add_tokenizer_model("llama")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(2)
    w.add_eos_token_id(1)
    w.add_unk_token_id(3)
    w.add_pad_token_id(0)
    w.add_add_bos_token(True)
    w.add_add_eos_token(True)

    w.add_tensor("token_embd.weight", rand(rng, len(tokens), WIDTH) + shared_direction())
    w.add_tensor("output_norm.weight", norm_weight(rng, WIDTH))
    for i in range(LAYERS):
        p = "blk.%d." % i
        w.add_tensor(p + "attn_norm.weight", norm_weight(rng, WIDTH))
        w.add_tensor(p + "attn_q.weight", rand(rng, HEADS * HEAD_DIM, WIDTH))
        w.add_tensor(p + "attn_k.weight", rand(rng, HEAD_DIM, WIDTH))
        w.add_tensor(p + "attn_v.weight", rand(rng, HEAD_DIM, WIDTH))
        w.add_tensor(p + "attn_output.weight", rand(rng, WIDTH, HEADS * HEAD_DIM))
        w.add_tensor(p + "attn_q_norm.weight", norm_weight(rng, HEAD_DIM))
        w.add_tensor(p + "attn_k_norm.weight", norm_weight(rng, HEAD_DIM))
        w.add_tensor(p + "post_attention_norm.weight", norm_weight(rng, WIDTH))
        w.add_tensor(p + "ffn_norm.weight", norm_weight(rng, WIDTH))
        w.add_tensor(p + "ffn_gate.weight", rand(rng, FF, WIDTH))
        w.add_tensor(p + "ffn_up.weight", rand(rng, FF, WIDTH))
        w.add_tensor(p + "ffn_down.weight", rand(rng, WIDTH, FF))
        w.add_tensor(p + "post_ffw_norm.weight", norm_weight(rng, WIDTH))
    finish(w)


def write_projector(path, seed, projection):
    rng = np.random.default_rng(seed)
    n_embd, ff, image, patch, merge = 64, 128, 64, 8, 2   # 8 x 8 patches pooled to 4 x 4 rows
    w = gguf.GGUFWriter(path, "clip")
    w.add_name("kavro tiny vision projector")
    w.add_bool("clip.has_vision_encoder", True)
    w.add_string("clip.projector_type", "gemma3")
    w.add_bool("clip.use_gelu", True)
    w.add_uint32("clip.vision.embedding_length", n_embd)
    w.add_uint32("clip.vision.feed_forward_length", ff)
    w.add_uint32("clip.vision.block_count", 1)
    w.add_uint32("clip.vision.attention.head_count", 2)
    w.add_uint32("clip.vision.projection_dim", projection)
    w.add_float32("clip.vision.attention.layer_norm_epsilon", 1e-6)
    w.add_uint32("clip.vision.image_size", image)
    w.add_uint32("clip.vision.patch_size", patch)
    w.add_uint32("clip.vision.projector.scale_factor", merge)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])

    n_patches = (image // patch) ** 2
    w.add_tensor("v.patch_embd.weight", rand(rng, n_embd, 3, patch, patch))
    w.add_tensor("v.patch_embd.bias", rand(rng, n_embd))
    w.add_tensor("v.position_embd.weight", rand(rng, n_patches, n_embd))
    p = "v.blk.0."
    for t in ("attn_q", "attn_k", "attn_v", "attn_out"):
        w.add_tensor(p + t + ".weight", rand(rng, n_embd, n_embd))
        w.add_tensor(p + t + ".bias", rand(rng, n_embd))
    for t in ("ln1", "ln2"):
        w.add_tensor(p + t + ".weight", norm_weight(rng, n_embd))
        w.add_tensor(p + t + ".bias", rand(rng, n_embd))
    w.add_tensor(p + "ffn_up.weight", rand(rng, ff, n_embd))
    w.add_tensor(p + "ffn_up.bias", rand(rng, ff))
    w.add_tensor(p + "ffn_down.weight", rand(rng, n_embd, ff))
    w.add_tensor(p + "ffn_down.bias", rand(rng, n_embd))
    w.add_tensor("v.post_ln.weight", norm_weight(rng, n_embd))
    # Feature 0 leaves the encoder large and constant; the projection maps it
    # onto the shared direction.
    post_bias = rand(rng, n_embd)
    post_bias[0] = 5.0
    w.add_tensor("v.post_ln.bias", post_bias)
    w.add_tensor("mm.soft_emb_norm.weight", norm_weight(rng, n_embd))
    projection_weight = rand(rng, n_embd, projection, scale=0.1)
    if projection == WIDTH:
        projection_weight[0, :] = shared_direction()
    w.add_tensor("mm.input_projection.weight", projection_weight)
    finish(w)


def finish(w):
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Written under temporary names and renamed, so an interrupted run leaves no half file.
    for name, make in (("tiny-text.gguf", lambda p: write_text_model(p, 1)),
                       ("tiny-vision.gguf", lambda p: write_projector(p, 2, WIDTH)),
                       ("tiny-vision-narrow.gguf", lambda p: write_projector(p, 3, 512))):
        tmp = os.path.join(out, name + ".tmp")
        make(tmp)
        os.replace(tmp, os.path.join(out, name))


if __name__ == "__main__":
    main()
