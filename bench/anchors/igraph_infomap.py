# Anchor of the community-detection benchmark: python3-igraph's infomap, one trial, on the
# network file the clustering wrote ("source target weight" lines, directed).
# Usage: igraph_infomap.py network.net
# Prints the seconds of the whole run (read, build, detect), of the detection alone and the
# number of communities.
import sys
import time

import igraph

start = time.perf_counter()
edges, weights = [], []
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.split()
        if len(parts) < 2 or line.startswith("#"):
            continue
        a, b = int(parts[0]), int(parts[1])
        w = float(parts[2]) if len(parts) > 2 else 1.0
        if a == b or w <= 0:
            continue
        edges.append((a, b))
        weights.append(w)
n = 1 + max(max(a, b) for a, b in edges)
g = igraph.Graph(n=n, edges=edges, directed=True)
detect = time.perf_counter()
communities = g.community_infomap(edge_weights=weights, trials=1)
end = time.perf_counter()
print(end - start, end - detect, len(communities))
