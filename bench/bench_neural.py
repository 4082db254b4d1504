"""One training step of the neural kit against the same network in PyTorch (CPU, float64).

The step is the ProdLDA family's: forward pass (two softplus layers, batch-normalised heads,
logistic-normal draw, batch-normalised product-of-experts decoder, reconstruction + KL loss)
with the running-statistics update, backward pass, and one Adam step (beta1 0.99). Kind 0 reads
the bag of words; kind 2 (CombinedTM) also maps a document embedding to V values through a
linear adapter. Both sides run on the same minibatch and the same noise and dropout masks, in
one run of this script, each configuration in a process of its own (for its peak memory).

    python bench/bench_neural.py --torch-python /work/bench-venv-neural-kit/bin/python \
        --bench-binary build/bench/bench_neural_step --threads 1 4

merova's side is the C++ benchmark binary (cmake -DMEROVA_BUILD_PYTHON=OFF
-DMEROVA_BUILD_BENCH=ON); PyTorch lives in a venv of its own (pip install torch==2.13.0).
GFLOP/s count the same multiply-adds for both sides, the bag-of-words layer at its non-zeros
(PyTorch multiplies the dense bag, so its true rate is higher than shown; the column measures
time to solution).
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

TORCH_STEP = r"""
import json, resource, sys, time
import numpy as np
import torch
import torch.nn.functional as F

data, kind, H, K, threads, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
torch.set_num_threads(threads)
torch.set_num_interop_threads(1)
torch.manual_seed(13)
dt = torch.float64
with open(data, "rb") as f:
    B, V, E = np.frombuffer(f.read(24), dtype="<u8")
    B, V, E = int(B), int(V), int(E)
    counts = np.zeros((B, V))
    for d in range(B):
        (n,) = np.frombuffer(f.read(8), dtype="<u8")
        pairs = np.frombuffer(f.read(16 * int(n)), dtype=np.dtype([("id", "<u8"), ("c", "<f8")]))
        counts[d, pairs["id"]] = pairs["c"]
    emb = np.frombuffer(f.read(8 * B * E), dtype="<f8").reshape(B, E)
counts = torch.tensor(counts, dtype=dt)
freqs = counts / counts.sum(1, keepdim=True).clamp(min=1)
emb = torch.tensor(emb, dtype=dt)
adapted = kind == 2

class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.adapter = torch.nn.Linear(E, V, dtype=dt) if adapted else None
        self.fc1 = torch.nn.Linear(2 * V if adapted else V, H, dtype=dt)
        self.fc2 = torch.nn.Linear(H, H, dtype=dt)
        self.mean = torch.nn.Linear(H, K, dtype=dt)
        self.logvar = torch.nn.Linear(H, K, dtype=dt)
        self.beta = torch.nn.Parameter(torch.empty(K, V, dtype=dt).uniform_(-1, 1) / K ** 0.5)
        self.mean_bn = torch.nn.BatchNorm1d(K, affine=False, dtype=dt)
        self.logvar_bn = torch.nn.BatchNorm1d(K, affine=False, dtype=dt)
        self.decoder_bn = torch.nn.BatchNorm1d(V, affine=False, dtype=dt)

    def forward(self, noise, hmask, tmask, prior_mean, prior_var):
        x = torch.cat([counts, self.adapter(emb)], 1) if adapted else freqs
        h1 = F.softplus(self.fc1(x))
        h2 = F.softplus(self.fc2(h1)) * hmask
        mu = self.mean_bn(self.mean(h2))
        lv = self.logvar_bn(self.logvar(h2))
        theta = torch.softmax(mu + torch.exp(0.5 * lv) * noise, 1)
        p = torch.softmax(self.decoder_bn((theta * tmask) @ self.beta), 1)
        rec = -(counts * torch.log(p + 1e-10)).sum()
        kl = 0.5 * (torch.log(prior_var) + ((prior_mean - mu) ** 2 + torch.exp(lv)) / prior_var - 1 - lv).sum()
        return rec + kl

net = Net()
opt = torch.optim.Adam(net.parameters(), lr=0.002, betas=(0.99, 0.999))
noise = torch.randn(B, K, dtype=dt)
hmask = (torch.rand(B, H, dtype=dt) < 0.8).to(dt) / 0.8
tmask = (torch.rand(B, K, dtype=dt) < 0.8).to(dt) / 0.8
prior_mean = torch.zeros(K, dtype=dt)
prior_var = torch.full((K,), 1.0 - 1.0 / K, dtype=dt)
fw = bw = ad = 0.0
warmup = 2
for step in range(warmup + steps):
    t0 = time.perf_counter()
    loss = net(noise, hmask, tmask, prior_mean, prior_var) / B
    t1 = time.perf_counter()
    opt.zero_grad(set_to_none=False)
    loss.backward()
    t2 = time.perf_counter()
    opt.step()
    t3 = time.perf_counter()
    if step >= warmup:
        fw += t1 - t0; bw += t2 - t1; ad += t3 - t2
print(json.dumps({"forward_ms": 1e3 * fw / steps, "backward_ms": 1e3 * bw / steps, "adam_ms": 1e3 * ad / steps,
                  "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, "loss": float(loss)}))
"""


def write_batch(path: str, b: int, v: int, e: int, tokens: int, seed: int) -> None:
    """B documents of about `tokens` Zipf-distributed words over V, and B x E embeddings."""
    rng = np.random.default_rng(seed)
    ranks = np.arange(1, v + 1)
    probs = 1.0 / ranks
    probs /= probs.sum()
    perm = rng.permutation(v)
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQ", b, v, e))
        for _ in range(b):
            n = max(1, int(rng.poisson(tokens)))
            words = perm[rng.choice(v, size=n, p=probs)]
            ids, counts = np.unique(words, return_counts=True)
            f.write(struct.pack("<Q", len(ids)))
            rec = np.empty(len(ids), dtype=np.dtype([("id", "<u8"), ("c", "<f8")]))
            rec["id"], rec["c"] = ids, counts
            f.write(rec.tobytes())
        f.write(rng.standard_normal((b, e)).astype("<f8").tobytes())


def run_json(cmd: list[str], env: dict) -> dict:
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--torch-python", required=True)
    ap.add_argument("--bench-binary", default="build/bench/bench_neural_step")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--vocab", type=int, nargs="+", default=[10000, 20000])
    ap.add_argument("--kinds", type=int, nargs="+", default=[0, 2])
    ap.add_argument("--steps", type=int, default=10)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--hidden", type=int, default=100)
    ap.add_argument("--topics", type=int, default=50)
    ap.add_argument("--embedding", type=int, default=384)
    ap.add_argument("--tokens", type=int, default=150, help="mean tokens per document")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "torch_step.py")
        with open(script, "w") as f:
            f.write(TORCH_STEP)
        rows = []
        for v in args.vocab:
            data = os.path.join(tmp, f"batch_{v}.bin")
            write_batch(data, args.batch, v, args.embedding, args.tokens, seed=v)
            for kind in args.kinds:
                for t in args.threads:
                    env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS=str(t))
                    common = [data, str(kind), str(args.hidden), str(args.topics), str(t), str(args.steps)]
                    m = run_json([args.bench_binary] + common, env)
                    p = run_json([args.torch_python, script] + common, env)
                    rows.append((v, kind, t, m, p))
                    print_row(rows[-1], header=len(rows) == 1)
                    sys.stdout.flush()


def print_row(row, header: bool) -> None:
    v, kind, t, m, p = row
    if header:
        print(f"{'V':>6} {'kind':>4} {'thr':>3} | {'merova ms':>9} {'fwd':>7} {'bwd':>7} {'adam':>6} {'GFLOP/s':>7} "
              f"{'MB':>6} | {'torch ms':>9} {'fwd':>7} {'bwd':>7} {'adam':>6} {'GFLOP/s':>7} {'MB':>6} | {'speed-up':>8}")
    ms = m["forward_ms"] + m["backward_ms"] + m["adam_ms"]
    ps = p["forward_ms"] + p["backward_ms"] + p["adam_ms"]
    gf = m["flops"] / 1e9
    print(f"{v:>6} {kind:>4} {t:>3} | {ms:9.2f} {m['forward_ms']:7.2f} {m['backward_ms']:7.2f} {m['adam_ms']:6.2f} "
          f"{gf / ms * 1e3:7.1f} {m['peak_rss_mb']:6.0f} | {ps:9.2f} {p['forward_ms']:7.2f} {p['backward_ms']:7.2f} "
          f"{p['adam_ms']:6.2f} {gf / ps * 1e3:7.1f} {p['peak_rss_mb']:6.0f} | {ps / ms:7.2f}x")


if __name__ == "__main__":
    main()
