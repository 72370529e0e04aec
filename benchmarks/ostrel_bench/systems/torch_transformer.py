"""The char transformer of examples/char_transformer.py written in PyTorch, for the
sequence workload: the same layers, the same starting weights, and PyTorch's own
fused paths (nn.MultiheadAttention with batch_first=True, need_weights=False and a
causal mask, which runs scaled_dot_product_attention)."""


def build_transformer(torch, kind, weights):
    nn = torch.nn

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm1 = nn.LayerNorm(kind.width)
            self.attn = nn.MultiheadAttention(kind.width, kind.heads, batch_first=True)
            self.norm2 = nn.LayerNorm(kind.width)
            self.fc1 = nn.Linear(kind.width, 4 * kind.width)
            self.fc2 = nn.Linear(4 * kind.width, kind.width)

        def forward(self, x, mask):
            h = self.norm1(x)
            x = x + self.attn(h, h, h, attn_mask=mask, need_weights=False, is_causal=True)[0]
            return x + self.fc2(nn.functional.gelu(self.fc1(self.norm2(x))))

    class CharTransformer(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed = nn.Embedding(kind.vocab, kind.width)
            self.position = nn.Parameter(torch.zeros(kind.length, kind.width))
            self.blocks = nn.ModuleList(Block() for _ in range(kind.blocks))
            self.norm = nn.LayerNorm(kind.width)
            self.head = nn.Linear(kind.width, kind.vocab)
            self.register_buffer("mask", torch.triu(torch.ones(kind.length, kind.length, dtype=torch.bool), 1))

        def forward(self, ids):
            x = self.embed(ids) + self.position
            for block in self.blocks:
                x = block(x, self.mask)
            return self.head(self.norm(x))

    model = CharTransformer()
    targets = torch_tensors(model)
    if sorted(targets) != sorted(weights):
        raise RuntimeError(f"torch twin tensors {sorted(targets)}, expected {sorted(weights)}")
    with torch.no_grad():
        for name, array in weights.items():
            value = torch.from_numpy(array.T.copy() if transposed(name) else array)
            targets[name].copy_(value.reshape(targets[name].shape))
    return model


def transposed(name):
    """Dense and projection weights are (inputs x outputs) in ostrel_core, (outputs x inputs) in torch."""
    return name.endswith(".weight") and not name.startswith("embed.") and "norm" not in name


def torch_tensors(model):
    """The twin's tensors under the engine model's names."""
    names = {"embed.weight": model.embed.weight, "embed.position_weight": model.position}
    for b, block in enumerate(model.blocks):
        prefix = f"block{b}"
        for norm in ("norm1", "norm2"):
            names[f"{prefix}.{norm}.weight"] = getattr(block, norm).weight
            names[f"{prefix}.{norm}.bias"] = getattr(block, norm).bias
        names[f"{prefix}.attn.in_proj.weight"] = block.attn.in_proj_weight
        names[f"{prefix}.attn.in_proj.bias"] = block.attn.in_proj_bias
        names[f"{prefix}.attn.out_proj.weight"] = block.attn.out_proj.weight
        names[f"{prefix}.attn.out_proj.bias"] = block.attn.out_proj.bias
        for fc in ("fc1", "fc2"):
            names[f"{prefix}.{fc}.weight"] = getattr(block, fc).weight
            names[f"{prefix}.{fc}.bias"] = getattr(block, fc).bias
    names |= {"norm.weight": model.norm.weight, "norm.bias": model.norm.bias}
    return names | {"head.weight": model.head.weight, "head.bias": model.head.bias}
