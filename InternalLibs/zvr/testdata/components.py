#!/usr/bin/env python3
"""Connected components of graphs read on standard input: per graph a line "n m" and m lines
"i j"; writes per graph one line of n component labels."""
import sys

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

data = sys.stdin.read().split()
pos = 0
while pos < len(data):
    n, m = int(data[pos]), int(data[pos + 1])
    pos += 2
    edges = np.array(data[pos:pos + 2 * m], dtype=np.int64).reshape(m, 2)
    pos += 2 * m
    graph = coo_matrix((np.ones(m), (edges[:, 0], edges[:, 1])), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    print(" ".join(str(x) for x in labels))
