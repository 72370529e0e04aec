"""A character-level GPT-style language model, trained on the Python standard library's own source.

Every machine with Python has this text, so nothing is downloaded. Each
character becomes a token id (printable ASCII and the newline; anything else
shares one "unknown" id). A row holds 64 consecutive ids, and its targets are
the same 64 characters shifted by one: the model predicts every next character
of the row at once, so the loss is a per-token cross-entropy (the mean over all
tokens of the batch).

The model: token and position embeddings; two pre-norm blocks, each x +
attention(norm(x)) with causal attention (a token sees only itself and the
tokens before it), then x + MLP(norm(x)) with the MLP (dense, GELU, dense)
applied to every token alone; a final norm and a dense layer from each token to
the vocabulary's scores. A row of L tokens of width D is one row of L * D
values, token after token; `oc.reshape(x, -1, D)` makes every token a row of
its own, so that a DenseLayer acts on each token, and `oc.reshape(y, -1, L *
D)` puts the rows back.

It prints the validation loss after every epoch and ends by generating text
with `predict`, one character at a time (temperature sampling; 0 is greedy).

    python examples/char_transformer.py [--epochs N] [--chars N] [--threads N]
                                        [--sample N] [--temperature T] [--max-val-loss X]
"""

import argparse
import math
import sys
import sysconfig
from pathlib import Path

import numpy as np
import numpy.typing as npt

import ostrel_core as oc

LENGTH = 64  # tokens per row
WIDTH = 128  # features per token
HEADS = 4
BLOCKS = 2
BATCH = 32
SEED = 7
# Printable ASCII and the newline; every other character reads as UNKNOWN.
ALPHABET = "\n" + "".join(chr(c) for c in range(32, 127))
UNKNOWN = len(ALPHABET)
VOCAB = len(ALPHABET) + 1
INDEX = {ch: i for i, ch in enumerate(ALPHABET)}
# Source files read in this order until enough characters are collected.
SOURCES = ("textwrap.py", "argparse.py", "dataclasses.py", "inspect.py", "typing.py", "pathlib/__init__.py")


def standard_library_text(chars: int) -> str:
    """The first `chars` characters of SOURCES joined, from this interpreter's standard library."""
    root = Path(sysconfig.get_paths()["stdlib"])
    parts, total = [], 0
    for name in SOURCES:
        path = root / name
        if not path.exists():
            continue
        parts.append(path.read_text(encoding="utf-8"))
        total += len(parts[-1])
        if total >= chars:
            break
    return "".join(parts)[:chars]


def encode(text: str) -> np.ndarray:
    return np.array([INDEX.get(ch, UNKNOWN) for ch in text], np.float32)


def decode(ids: npt.ArrayLike) -> str:
    return "".join(ALPHABET[int(i)] if int(i) < len(ALPHABET) else "?" for i in np.asarray(ids).ravel())


def windows(ids: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows of LENGTH ids and their next-character targets, side by side without overlap."""
    rows = (len(ids) - 1) // LENGTH
    x = ids[: rows * LENGTH].reshape(rows, LENGTH)
    y = ids[1 : rows * LENGTH + 1].reshape(rows, LENGTH)
    return x.copy(), y.copy()


class Block(oc.Module):
    """x + attention(norm(x)), then x + MLP(norm(x)) token by token."""

    def __init__(self, length: int, width: int, heads: int, seed: int) -> None:
        super().__init__()
        self.length, self.width = length, width
        self.norm1 = self.register_module("norm1", oc.LayerNormLayer(width))
        self.attn = self.register_module("attn", oc.MultiHeadAttentionLayer(width, heads, causal=True, seed=seed))
        self.norm2 = self.register_module("norm2", oc.LayerNormLayer(width))
        self.fc1 = self.register_module("fc1", oc.DenseLayer(width, 4 * width, seed=seed + 2))
        self.act = self.register_module("act", oc.GELULayer())
        self.fc2 = self.register_module("fc2", oc.DenseLayer(4 * width, width, seed=seed + 3))

    def forward(self, x: oc.Tensor) -> oc.Tensor:
        x = oc.add(x, self.attn(self.norm1(x)))
        tokens = oc.reshape(self.norm2(x), -1, self.width)
        return oc.add(x, oc.reshape(self.fc2(self.act(self.fc1(tokens))), -1, self.length * self.width))


class CharTransformer(oc.Module):
    """(N, length) ids -> (N, length * vocab) scores: each token's next-character logits."""

    def __init__(
        self, vocab: int = VOCAB, length: int = LENGTH, width: int = WIDTH, heads: int = HEADS,
        blocks: int = BLOCKS, seed: int = SEED,
    ) -> None:
        super().__init__()
        self.vocab, self.length, self.width = vocab, length, width
        self.embed = self.register_module("embed", oc.EmbeddingLayer(vocab, width, max_positions=length, seed=seed))
        self.blocks = [
            self.register_module(f"block{b}", Block(length, width, heads, seed + 10 * (b + 1))) for b in range(blocks)
        ]
        self.norm = self.register_module("norm", oc.LayerNormLayer(width))
        self.head = self.register_module("head", oc.DenseLayer(width, vocab, seed=seed + 1))

    def forward(self, ids: oc.Tensor) -> oc.Tensor:
        x = self.embed(ids)
        for block in self.blocks:
            x = block(x)
        tokens = oc.reshape(self.norm(x), -1, self.width)
        return oc.reshape(self.head(tokens), -1, self.length * self.vocab)


def optimizer() -> oc.AdamW:
    return oc.AdamW(2e-3, weight_decay=0.01)


def generate(
    model: CharTransformer, prompt: np.ndarray, count: int, temperature: float, rng: np.random.Generator
) -> str:
    """`count` characters after the LENGTH ids of `prompt`, each from the scores of the window's last token."""
    window = list(prompt[-LENGTH:])
    out = []
    for _ in range(count):
        scores = model.predict(np.array([window], np.float32))[0, -VOCAB:].astype(np.float64)
        if temperature <= 0:
            nxt = int(np.argmax(scores))
        else:
            p = np.exp((scores - scores.max()) / temperature)
            nxt = int(rng.choice(VOCAB, p=p / p.sum()))
        out.append(nxt)
        window = window[1:] + [nxt]
    return decode(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--chars", type=int, default=300_000, help="characters of text, 90%% for training")
    parser.add_argument("--threads", type=int, default=1, help="engine threads (results depend on the count)")
    parser.add_argument("--sample", type=int, default=300, help="characters to generate at the end")
    parser.add_argument("--temperature", type=float, default=0.7)
    parser.add_argument("--max-val-loss", type=float, default=2.5, help="fail when the final loss is above")
    args = parser.parse_args()

    oc.set_num_threads(args.threads)
    oc.set_seed(SEED)
    ids = encode(standard_library_text(args.chars))
    split = int(len(ids) * 0.9)
    x_train, y_train = windows(ids[:split])
    x_val, y_val = windows(ids[split:])
    print(f"{len(ids)} characters of standard-library source, vocabulary {VOCAB}, "
          f"{len(x_train)} training rows and {len(x_val)} validation rows of {LENGTH} tokens")

    model = CharTransformer()
    loss = oc.SoftmaxCrossEntropyLoss(class_indices=True)
    graph = oc.JITGraph(model, optimizer(), loss)
    train = oc.DataLoader(x_train, y_train, BATCH, shuffle=True)
    val = oc.DataLoader(x_val, y_val, 256, shuffle=False)
    graph.trace_batch(train)
    train.reset()
    print(f"After one step: validation loss {graph.evaluate(val):.4f} (uniform guessing: {math.log(VOCAB):.4f})")

    def report(epoch: int, train_loss: float, val_loss: float) -> None:
        print(f"Epoch {epoch + 1}: training loss {train_loss:.4f}, validation loss {val_loss:.4f}", flush=True)

    graph.fast_fit(train, val, epochs=args.epochs, verbose=False, callback=report)
    val.reset()  # fast_fit's last evaluation went through it
    final = graph.evaluate(val)
    print(f"Final validation loss: {final:.4f}")

    rng = np.random.default_rng(SEED)
    prompt = x_val[0]
    print("Prompt:\n" + decode(prompt))
    print(f"Generated (temperature {args.temperature:g}):\n" + generate(model, prompt, args.sample, args.temperature, rng))
    if final > args.max_val_loss:
        print(f"The validation loss {final:.4f} is above {args.max_val_loss}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
