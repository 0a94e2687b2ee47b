#!/usr/bin/python3
"""Writes assignment_solver_reference.txt: random cost matrices with the optimal totals that
scipy's linear_sum_assignment finds, so the solver's test can compare without scipy installed.

Format: one case per block; a header line "rows cols maximise total", then one line of values
per row. Values have three decimals so the text is exactly what both sides read."""
import random
import numpy as np
from scipy.optimize import linear_sum_assignment

rng = random.Random(20240611)
cases = []
shapes = [(1, 1), (2, 3), (3, 2), (4, 4), (5, 5), (6, 4), (4, 7), (8, 8), (10, 10), (12, 9),
          (9, 12), (16, 16), (20, 20), (25, 25), (30, 18), (18, 30), (40, 40), (50, 50)]
with open("assignment_solver_reference.txt", "w") as out:
    for i, (r, c) in enumerate(shapes * 2):
        maximise = i >= len(shapes)
        # Integer-heavy values create ties; the rest spread between 0 and 10.
        coarse = i % 3 == 0
        m = np.array([[float(rng.randint(0, 5)) if coarse else round(rng.uniform(0, 10), 3)
                       for _ in range(c)] for _ in range(r)])
        rows, cols = linear_sum_assignment(m, maximize=maximise)
        total = m[rows, cols].sum()
        out.write(f"{r} {c} {1 if maximise else 0} {total:.6f}\n")
        for row in m:
            out.write(" ".join(f"{v:.3f}" for v in row) + "\n")
