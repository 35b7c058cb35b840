# Anchor of the vector search benchmark: exact top-k by one matrix-vector product and
# argpartition per query, on the same float32 vectors and queries.
# Usage: numpy_search.py matrix.f32 rows dim queries.f32 count k
# Prints the mean milliseconds per query, then the top-k row numbers of each query.
import sys
import time

import numpy as np

matrix_file, rows, dim, queries_file, count, k = sys.argv[1:7]
rows, dim, count, k = int(rows), int(dim), int(count), int(k)
m = np.fromfile(matrix_file, dtype=np.float32).reshape(rows, dim)
qs = np.fromfile(queries_file, dtype=np.float32).reshape(count, dim)
for q in qs[:3]:
    m @ q
tops = []
start = time.perf_counter()
for q in qs:
    s = m @ q
    top = np.argpartition(-s, k)[:k]
    tops.append(top[np.argsort(-s[top], kind="stable")])
took = time.perf_counter() - start
print(took * 1000.0 / count)
for top in tops:
    print(" ".join(str(int(i)) for i in top))
