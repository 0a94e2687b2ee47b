#!/usr/bin/python3
"""Writes clusterer_reference.txt: score matrices with the partitions that scipy's
average-linkage clustering gives at each level's number of clusters, so the clusterer's test
can compare without scipy installed.

Even matrices plant a random merge tree: the pair merged at step t scores h_t +- 0.1, the heights
falling by 0.25 to 0.45 per step from about 20, so every merge of plain average linkage wins by
at least 0.05 (checked below on the written, rounded scores). scipy clusters the distances
32 - score. Odd matrices (at most 14 items) draw every score from 1 to 20 and are kept
only when every merge wins by at least 0.05; their merged clusters' scores depend on the
cluster sizes. All scores are positive, so every item ends in one cluster.

A level's number of clusters follows the clusterer's rule (single-precision logarithms, exp in
double, + 0.5 truncated); only item counts whose cluster counts agree in single and double
precision are used, so a last-bit difference of logf cannot change them.

Format per matrix: "n", then line i (0 .. n-2) holding the scores of i with i+1 .. n-1, then 10 lines, one per level, finest first: the
clusters of the level separated by " | ", items ascending, clusters ordered by size descending
and then by first item."""
import math
import random

import numpy as np
from scipy.cluster.hierarchy import cut_tree, linkage
from scipy.spatial.distance import squareform

LEVELS = 10
MATRICES = 16


def cluster_counts(n, merges, single):
    if merges < LEVELS:
        return [n - min(k + 1, merges) for k in range(LEVELS)]
    d = n - merges
    f = np.float32 if single else float
    ln_n, ln_d = f(math.log(n)), f(math.log(d))
    step = (ln_n - ln_d) / f(LEVELS)
    counts = []
    for k in range(LEVELS - 1):
        x = ln_n - step * f(k + 1)
        c = int(math.exp(float(x)) + 0.5)
        counts.append(min(max(c, d), n))
    return counts + [d]


def planted(n, rng):
    s = np.zeros((n, n))
    clusters = [[i] for i in range(n)]
    h = rng.uniform(19.5, 20.5)
    for _ in range(n - 1):
        x, y = rng.sample(range(len(clusters)), 2)
        for p in clusters[x]:
            for q in clusters[y]:
                s[p, q] = s[q, p] = round(h + rng.uniform(-0.1, 0.1), 3)
        clusters[x] += clusters[y]
        del clusters[y]
        h -= rng.uniform(0.25, 0.45)
    for i in range(n):
        s[i, i] = 30.0
    return s


def uniform(n, rng):
    s = np.full((n, n), 30.0)
    for i in range(n):
        for j in range(i + 1, n):
            s[i, j] = s[j, i] = round(rng.uniform(1.0, 20.0), 3)
    return s


def margin(s):
    """Smallest lead of the best pair over the second best across a plain average linkage."""
    clusters = [[i] for i in range(len(s))]
    least = math.inf
    while len(clusters) > 1:
        means = sorted(((np.mean([s[p, q] for p in a for q in b]), i, j)
                        for i, a in enumerate(clusters) for j, b in enumerate(clusters) if i < j),
                       reverse=True)
        if len(means) > 1:
            least = min(least, means[0][0] - means[1][0])
        _, i, j = means[0]
        clusters[i] += clusters[j]
        del clusters[j]
    return least


def canonical(labels):
    groups = {}
    for item, label in enumerate(labels):
        groups.setdefault(label, []).append(item)
    return sorted(groups.values(), key=lambda c: (-len(c), c[0]))


rng = random.Random(20261214)
with open("clusterer_reference.txt", "w") as out:
    written = 0
    while written < MATRICES:
        odd = written % 2 == 1
        n = rng.randint(3, 14) if odd else 40 if written < 4 else rng.randint(2, 40)
        counts = cluster_counts(n, n - 1, True)
        if counts != cluster_counts(n, n - 1, False):
            continue
        s = uniform(n, rng) if odd else planted(n, rng)
        if n > 2 and margin(s) < 0.05:
            continue
        z = linkage(squareform(32.0 - s, checks=False), method="average")
        out.write(f"{n}\n")
        for i in range(n - 1):
            out.write(" ".join(f"{v:.3f}" for v in s[i, i + 1:]) + "\n")
        for c in counts:
            partition = canonical(cut_tree(z, n_clusters=c).flatten())
            out.write(" | ".join(" ".join(map(str, cl)) for cl in partition) + "\n")
        written += 1
