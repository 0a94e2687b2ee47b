#!/usr/bin/env python3
"""Replays the score correction step by step: every intermediate rounded to single precision,
the special functions at 50 digits. Reads lines "n raw" on standard input, writes "n raw value"."""
import sys

import mpmath
import numpy as np

mpmath.mp.dps = 50
f32 = np.float32
SQRT2 = 1.4142135623730951


def correct(n, raw):
    raw = f32(raw)
    if n == 1:
        mean, spread = f32(-2.95968), f32(1.50834)
    else:
        p145 = f32(float(n) ** float(f32(1.45)))
        p135 = f32(float(n) ** float(f32(1.35)))
        mean = f32(-2.37587) - f32(1.9144) / p145
        spread = f32(1.43981) / p135 + f32(0.841815)
    z = (raw - mean) / spread
    if n > 1 and z < 10:
        q = f32(0.5 * mpmath.erfc(mpmath.mpf(float(z)) / SQRT2))
        t = f32(mpmath.log1p(-mpmath.mpf(float(q))))
        t = t / f32(n)
        p = f32(-mpmath.expm1(mpmath.mpf(float(t))))
        z = f32(mpmath.erfinv(1 - 2 * mpmath.mpf(float(p))) * SQRT2)
        if z > 10:
            z = f32(10)
    return z - f32(2.5)


for line in sys.stdin:
    n, raw = line.split()
    print(n, raw, repr(float(correct(int(n), float(raw)))))
