"""Writes the key-database seeds of the kvdb fuzz target: an empty database and one holding a
bucket with four short pairs inline.   python3 tests/fuzz/make_kvdb_seeds.py tests/fuzz/corpus/kvdb"""
import struct, sys
P = 4096
def fnv(b):
    h = 0xCBF29CE484222325
    for c in b:
        h ^= c; h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h
def meta(i, root, pgid, txid):
    body = struct.pack('<IIIIQQQQQ', 0xED0CDAED, 2, P, 0, root, 0, 2, pgid, txid)
    p = struct.pack('<QHHI', i, 0x04, 0, 0) + body + struct.pack('<Q', fnv(body))
    return p.ljust(P, b'\0')
def leaf(elems, pid=0, pad=True):
    hdr = struct.pack('<QHHI', pid, 0x02, len(elems), 0)
    n = len(elems); data = b''; ents = b''
    for i, (flags, k, v) in enumerate(elems):
        pos = n * 16 - i * 16 + len(data)
        ents += struct.pack('<IIII', flags, pos, len(k), len(v)); data += k + v
    p = hdr + ents + data
    return p.ljust(P, b'\0') if pad else p
def freelist(pid=2):
    return struct.pack('<QHHI', pid, 0x10, 0, 0).ljust(P, b'\0')
def db(root_elems):
    return meta(0, 3, 4, 0) + meta(1, 3, 4, 1) + freelist() + leaf(root_elems, 3)
rec = [(0, b'Algo', b'sales_jsonlrg'), (0, b'Algokey', b'sales_json'), (0, b'Deployed', b'0'),
       (0, b'Forecastaccuracy', b'9.17E-01')]
inline = struct.pack('<QQ', 0, 0) + leaf(rec, 0, pad=False)
open(sys.argv[1] + '/empty.db', 'wb').write(db([]))
open(sys.argv[1] + '/one_bucket.db', 'wb').write(db([(1, b'sales_json', inline)]))
