#!/usr/bin/python3
"""Writes motion_model_reference.txt: random runs of a quadratic motion fit (a start, then
updates) with the coefficients and |det R| that a plain weighted least-squares solve over the
explicit observations gives, so the fit's test can compare without numpy installed.

After k updates with decay d, the start's three rows sit at t = -k, -k-1, -k-2 with weight
w0 * d^k, and update j (1..k) at t = -(k-j) with weight w_j * d^(k-j+1). The coefficients are
the least-squares solution (a common row scale does not move it); |det R| = sqrt(det(A^T A)).

Format per run: "k d v0 w0", then k lines "v w", then "c0 c1 c2 information"."""
import random
import numpy as np

rng = random.Random(20261214)
with open("motion_model_reference.txt", "w") as out:
    for run in range(200):
        k = rng.randint(0, 12)
        d = round(rng.uniform(0.7, 1.0), 4)
        v0 = round(rng.uniform(-50, 50), 3)
        w0 = round(rng.uniform(0.5, 3.0), 3)
        steps = []
        v = v0
        slope = rng.uniform(-5, 5)
        for _ in range(k):
            v += slope + rng.uniform(-2, 2)
            steps.append((round(v, 3), round(rng.uniform(0.5, 3.0), 3)))
        rows, rhs = [], []
        for t in (-k, -k - 1, -k - 2):
            w = w0 * d ** k
            rows.append([w, w * t, w * t * t])
            rhs.append(w * v0)
        for j, (vj, wj) in enumerate(steps, start=1):
            t = -(k - j)
            w = wj * d ** (k - j + 1)
            rows.append([w, w * t, w * t * t])
            rhs.append(w * vj)
        a, b = np.array(rows), np.array(rhs)
        c = np.linalg.lstsq(a, b, rcond=None)[0]
        info = np.sqrt(np.linalg.det(a.T @ a))
        out.write(f"{k} {d} {v0} {w0}\n")
        for vj, wj in steps:
            out.write(f"{vj} {wj}\n")
        out.write(f"{c[0]:.6f} {c[1]:.6f} {c[2]:.6f} {info:.6f}\n")
