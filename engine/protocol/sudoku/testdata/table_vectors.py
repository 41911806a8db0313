#!/usr/bin/env python3
# Independent vectors for the code table tests: the seeded generator and the first groups of a
# table, computed from the published algorithm with the constant table read from the C++ data
# file. Output: table_vectors.txt beside this script.
import hashlib, itertools, os, re

here = os.path.dirname(os.path.abspath(__file__))
src = open(os.path.join(here, '..', 'lfg_constants.inc')).read()
cooked = [int(x) for x in re.findall(r'^\s+(.*)$', src, re.M) for x in re.findall(r'-?\d+(?=LL)', x)]
assert len(cooked) == 607
M64 = (1 << 64) - 1
I32MAX = (1 << 31) - 1

def to_signed(u):
    u &= M64
    return u - (1 << 64) if u >> 63 else u

def seedrand(x):
    hi, lo = int(x / 44488), x - int(x / 44488) * 44488
    x = 48271 * lo - 3399 * hi
    return x + I32MAX if x < 0 else x

class LFG:
    def __init__(self, seed):
        self.tap, self.feed = 0, 334
        r = abs(seed) % I32MAX
        seed = -r if seed < 0 else r
        if seed < 0: seed += I32MAX
        if seed == 0: seed = 89482311
        x = seed
        self.vec = [0] * 607
        for i in range(-20, 607):
            x = seedrand(x)
            if i >= 0:
                u = (x << 40) & M64
                x = seedrand(x); u ^= (x << 20) & M64
                x = seedrand(x); u ^= x
                u ^= cooked[i] & M64
                self.vec[i] = to_signed(u)
    def int63(self):
        self.tap = (self.tap - 1) % 607
        self.feed = (self.feed - 1) % 607
        x = to_signed(self.vec[self.feed] + self.vec[self.tap])
        self.vec[self.feed] = x
        return (x & M64) & ((1 << 63) - 1)
    def uint32(self): return self.int63() >> 31
    def int31n(self, n):
        v = self.uint32(); p = v * n; low = p & 0xffffffff
        if low < n:
            t = ((1 << 32) - n) % n
            while low < t:
                v = self.uint32(); p = v * n; low = p & 0xffffffff
        return p >> 32

def grids():
    out, g = [], [0] * 16
    def ok(c, d):
        r, k = divmod(c, 4)
        if any(g[r * 4 + i] == d or g[i * 4 + k] == d for i in range(4)): return False
        br, bc = r // 2 * 2, k // 2 * 2
        return all(g[(br + i) * 4 + bc + j] != d for i in range(2) for j in range(2))
    def fill(c):
        if c == 16: out.append(list(g)); return
        for d in range(1, 5):
            if ok(c, d): g[c] = d; fill(c + 1); g[c] = 0
    fill(0)
    return out

def entropy_hint(d, c): return ((d - 1) << 5) | c

def table(key):
    s = int.from_bytes(hashlib.sha256(key.encode()).digest()[:8], 'big')
    if s >> 63: s -= 1 << 64
    rng = LFG(s)
    gs = grids(); sh = list(gs)
    for i in range(len(sh) - 1, 0, -1):
        j = rng.int31n(i + 1); sh[i], sh[j] = sh[j], sh[i]
    enc = []
    for i in range(256):
        g = sh[i]; groups = []
        for cs in itertools.combinations(range(16), 4):
            n = sum(1 for h in gs if all(h[c] == g[c] for c in cs))
            if n == 1: groups.append(bytes(entropy_hint(g[c], c) for c in cs))
        enc.append(groups)
    return enc

with open(os.path.join(here, 'table_vectors.txt'), 'w') as f:
    r = LFG(1)
    f.write('seed1_int63 ' + ' '.join(str(r.int63()) for _ in range(3)) + '\n')
    r = LFG(0)
    f.write('seed0_int63 ' + ' '.join(str(r.int63()) for _ in range(2)) + '\n')
    r = LFG(-5)
    f.write('seedm5_int63 ' + str(r.int63()) + '\n')
    enc = table('sudoku-test-key')
    for i in (0, 1, 255):
        f.write('entropy_byte%d %d %s %s\n' % (i, len(enc[i]), enc[i][0].hex(), enc[i][-1].hex()))
    h = hashlib.sha256(b'sudoku-table-hint\0sudoku-test-key\0prefer_entropy\0\0').digest()[:4]
    f.write('hint_prefer_entropy %d\n' % int.from_bytes(h, 'big'))
